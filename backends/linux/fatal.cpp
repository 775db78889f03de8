// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/fatal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "backends/linux/terminal.h"
#include "services/console.h"
#include "services/pc.h"

namespace adda {

// Ends the program with one readable line on stderr, and holds the descriptor and write helpers
// that keep output errors in the program's hands. The order in exit_with_message matters: the
// console's pending output goes out before the terminal is restored, and the raw state is read
// before the restore too. The formatted text then passes through printable, so control bytes in a
// path or name reach the terminal only as escapes.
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
    // A message longer than 1023 characters is cut, still with its terminator.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "adda_test: %s\n", printable(message).c_str());
    std::exit(status);
}

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

void open_missing_standard_descriptors() {
    // Going upward matters: once fd is tested, all lower descriptors are open, so a new open must
    // land on fd.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one.
            if (open("/dev/null", O_RDWR) != fd) {
                std::abort();
            }
        }
    }
}

int write_fully(int fd, std::string_view data) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask is changed for the calling thread only, and the old one is kept to be put back at
    // the end.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    int err = 0;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno. It is reported as ENOSPC, since trying again
            // could loop for ever.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == EPIPE) {
        // The SIGPIPE this write raised is taken here, not delivered.
        const struct timespec now {};
        // The zero timeout takes a pending signal without waiting. This has to precede the mask's
        // return, or the signal would be delivered then.
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return err;
}

}  // namespace adda
