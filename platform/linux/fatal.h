// Ending the program on a setup failure, with the terminal given back first.
#pragma once

// Sends what the console still holds, restores the terminal, writes one line to stderr (the
// program's name, then the formatted text) and exits with status.
[[noreturn]] void exit_with_message(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
