// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/program_name.h"

#include <cstdarg>
#include <cstdio>

#include "formats/printable.h"

namespace adda {

namespace {
// Holds one process-wide name and puts it before each error line; the printf form builds its text
// first, then takes the same path as a plain message.
const char* name_for_messages = "adda_test";
}

// Keeps the pointer, not a copy: name must outlive every later message.
void set_program_name(const char* name) {
    name_for_messages = name;
}

const char* program_name() {
    return name_for_messages;
}

std::string error_line(std::string_view message) {
    return std::string(name_for_messages) + ": " + printable(message);
}

void print_error_line(std::string_view message) {
    std::fprintf(stderr, "%s\n", error_line(message).c_str());
}

void print_error(const char* format, ...) {
    // Longer messages are cut to 1023 bytes.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    print_error_line(message);
}

}  // namespace adda
