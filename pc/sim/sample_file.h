// SPDX-License-Identifier: GPL-2.0-or-later
// A file of register words for the simulated card to answer with, one per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace adda {

// At most this many words are taken from a file (2 MiB of them).
inline constexpr std::size_t kSampleFileWordLimit = std::size_t{1} << 20;

// Reads the words of path, a regular file or a FIFO (never a device), line by line as they
// come: one per line, decimal or 0x hexadecimal, 0 to 0xFFFF, blanks around them allowed.
// False, with one line in error that names the file and the first bad line's number (the line
// quoted, cut to 60 characters), when the file cannot be read, holds a line that is no such
// word (a line longer than 256 bytes never is, and is not kept whole), holds more than
// kSampleFileWordLimit words, or holds none.
bool read_sample_file(const std::string& path, std::vector<std::uint16_t>& words,
                      std::string& error);

}  // namespace adda
