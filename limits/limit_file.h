// SPDX-License-Identifier: GPL-2.0-or-later
// A limit set in a file (--limits, --check-limits, the station's "limits = FILE"): a TOML file
// with an id, a version, the part number it is for and, for each measurement, its limits, its
// marginal band and its unit. The limits go to the run as --expect-* and --warn-* would put
// them; the set's id, version and the SHA-256 of the file's bytes go into every result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "measurements/limits.h"

namespace adda {

// The most a limit file may hold: a set is a few lines.
inline constexpr std::size_t kMaxLimitFileBytes = std::size_t{1024} * 1024;

// Reads the limit set in path into limits (limits.set filled in). False with one line in error,
// "PATH:LINE: what is wrong" (or "PATH: ..." for what has no line: a file that cannot be read,
// a missing id or version), and limits unchanged.
bool read_limit_file(const std::string& path, RunLimits& limits, std::string& error);

// The same over a file's bytes, for the tests and for a file already read.
bool parse_limit_file(const std::string& path, std::string_view bytes, RunLimits& limits,
                      std::string& error);

// The set as the program understood it, a few lines for --check-limits.
std::string limit_set_text(const RunLimits& limits);

// The SHA-256 of bytes, in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace adda
