// SPDX-License-Identifier: GPL-2.0-or-later
// The name the program's messages begin with.
#pragma once

#include <string>
#include <string_view>

namespace adda {

// Each main names itself first thing; every one-line message (options, setup, a failed run)
// begins with this name and a colon. "adda_test" until a main says otherwise.
void set_program_name(const char* name);
const char* program_name();

// "adda_test: message", with the message made printable (a name or value from outside cannot
// drive the terminal from it): the one form of an error line. No line end.
std::string error_line(std::string_view message);

// error_line(message) and a line end, on stderr.
void print_error_line(std::string_view message);

// The same with the message made as printf makes it.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace adda
