// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/run_failure.h"

#include <cstdarg>
#include <cstdio>

namespace adda {

void throw_run_failure(int status, const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 bytes is cut off; RunFailure takes its own copy, since this buffer ends
    // with the throw.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    throw RunFailure(status, message);
}

}  // namespace adda
