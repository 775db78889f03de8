#include "platform/linux/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/linux/terminal.h"

void exit_with_message(int status, const char* format, ...) {
    if (has_console()) {
        installed_console().flush();
    }
    const bool was_raw = terminal_mode::active();
    terminal_mode::restore();
    // The screen stays as it was; the message goes on a line of its own below the cursor.
    if (was_raw || isatty(STDERR_FILENO) != 0) {
        std::fputs("\n", stderr);
    }
    std::fputs("adda_test: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    std::exit(status);
}
