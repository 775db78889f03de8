// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/die.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "backends/linux/printable.h"
#include "backends/linux/program_name.h"
#include "backends/linux/terminal_mode.h"
#include "services/console.h"
#include "services/pc.h"

namespace adda {

void exit_with_message(int status, const char* format, ...) {
    if (Console* console = pc().console) {
        console->flush();
    }
    const bool was_raw = terminal_mode::active();
    terminal_mode::restore();
    // The screen stays as it was; the message goes on a line of its own below the cursor.
    if (was_raw || isatty(STDERR_FILENO) != 0) {
        std::fputs("\n", stderr);
    }
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", program_name(), printable(message).c_str());
    std::exit(status);
}

}  // namespace adda
