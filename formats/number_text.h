// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers as text, one way each, for every report, page, list and message: a figure with its
// decimals, a value in a few significant digits, and the shortest text that reads back as the
// same value.
#pragma once

#include <string>

namespace adda {

// The value with this many decimals: "35.440", "1.36719".
std::string fixed(double value, int decimals);

// The value in at most this many significant digits, with no trailing zero: "2.5", "600".
std::string shortest(double value, int digits);

// The digits a summary gives a value that came from the command line or a limit set: enough
// that any value given reads back as given.
inline constexpr int kGivenDigits = 15;

// The shortest text that reads back as exactly the same value: "0.1", "60.5", "1e+21".
std::string exact(double value);

}  // namespace adda
