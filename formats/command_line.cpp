// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/command_line.h"

namespace adda {

// Joins the arguments with single spaces, quoting any that is empty or has a character outside the
// listed set.
std::string command_line(const std::vector<std::string>& command) {
    std::string out;
    for (const std::string& arg : command) {
        const bool plain =
            !arg.empty() && arg.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789-_./:=,+%@") == std::string::npos;
        std::string quoted = "'";
        for (const char c : arg) {
            // Single quotes cannot hold one, so it closes them, escapes it and reopens: it's gives
            // 'it'\''s'.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        out += (out.empty() ? "" : " ") + (plain ? arg : quoted + "'");
    }
    return out;
}

}  // namespace adda
