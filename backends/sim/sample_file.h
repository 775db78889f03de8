// SPDX-License-Identifier: GPL-2.0-or-later
// A file of register words for the simulated card to answer with, one per line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace adda {

// Reads the words of path: one per line, decimal or 0x hexadecimal, 0 to 0xFFFF, blanks around
// them allowed. False, with one line in error that names the file and the first bad line's
// number, when the file cannot be read, holds a line that is no such word, or holds none.
bool read_sample_file(const std::string& path, std::vector<std::uint16_t>& words,
                      std::string& error);

}  // namespace adda
