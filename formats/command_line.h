// SPDX-License-Identifier: GPL-2.0-or-later
// A program's argument vector as one line, as the report page shows it and the store keeps it.
#pragma once

#include <string>
#include <vector>

namespace adda {

// The arguments as one line a shell reads back: each with a space, a quote or another special
// character (or none at all) in single quotes.
std::string command_line(const std::vector<std::string>& command);

}  // namespace adda
