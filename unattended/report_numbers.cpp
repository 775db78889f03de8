// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/report_numbers.h"

#include <cstdio>

namespace adda {

// Both functions format through snprintf into 64 bytes, so a text longer than 63 characters comes
// back cut off.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string shortest(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

}  // namespace adda
