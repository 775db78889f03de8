// SPDX-License-Identifier: GPL-2.0-or-later
// Ending the program on a setup failure, with the terminal given back first.
#pragma once

#include <string>
#include <string_view>

namespace adda {

// Sends what the console still holds, restores the terminal, writes one line to stderr (the
// program's name, then the formatted text) and exits with status.
[[noreturn]] void exit_with_message(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The text with every byte that is not printable ASCII shown as \xHH, so that a name or value
// from the command line cannot drive the terminal from a message.
std::string printable(std::string_view text);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no file the program
// opens later takes the place of standard input, output or error. Called first in main.
void open_missing_standard_descriptors();

// Writes all of data to fd with SIGPIPE held back, so that a reader that left is an error
// (EPIPE) rather than the end of the program. 0, or an errno value.
int write_fully(int fd, std::string_view data);

}  // namespace adda
