// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/exit_with_message.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/program_name.h"
#include "host/terminal_mode.h"
#include "services/console.h"
#include "services/pc.h"

namespace adda {

namespace {

EndingHook& ending_hook() {
    static EndingHook hook;
    return hook;
}

}  // namespace

void set_ending_hook(EndingHook hook) {
    ending_hook() = std::move(hook);
}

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
    const std::string line = error_line(message);
    // Taken out first: a failure while the hook writes its reports ends the program plainly.
    if (EndingHook hook = std::exchange(ending_hook(), nullptr)) {
        std::exit(hook(status, line));
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(status);
}

}  // namespace adda
