// SPDX-License-Identifier: GPL-2.0-or-later
// The numbers of every report as text: one way to write a figure with its decimals, and one
// way to write a value as it was most likely given.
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

}  // namespace adda
