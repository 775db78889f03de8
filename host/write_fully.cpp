// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/write_fully.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "host/host_calls.h"

namespace adda {

namespace {

// Pushes a whole buffer through a descriptor, carrying on after partial writes, and answers 0 or
// an errno value. One loop does the writing; write_fully wraps it in a SIGPIPE mask for the
// calling thread. The flag is shared by every write in the process and, once set, stays set.
volatile std::sig_atomic_t given_up = 0;

}  // namespace

void give_up_blocked_writes() {
    given_up = 1;
}

bool blocked_writes_given_up() {
    return given_up != 0;
}

int write_fully(int fd, std::string_view data) {
    std::size_t written = 0;
    return write_fully(fd, data, written);
}

int write_fully_keeping_sigpipe(int fd, std::string_view data, std::size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = host_calls().write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            if (given_up != 0) {
                return EINTR;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking pipe or terminal that is full for now (a stalled reader): wait
            // until it takes more, so that nothing is lost.
            struct pollfd out {
                fd, POLLOUT, 0
            };
            // An error or hang-up on the descriptor also ends the poll with a positive count; the
            // write tried again then reports the real errno.
            if (poll(&out, 1, -1) >= 0) {
                continue;
            }
            if (errno == EINTR && given_up == 0) {
                continue;
            }
            return errno;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno and would repeat for ever, so it counts as a
            // full device.
            return n < 0 ? errno : ENOSPC;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_fully(int fd, std::string_view data, std::size_t& written) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const int err = write_fully_keeping_sigpipe(fd, data, written);
    // The pending signal has to be consumed before the old mask returns, or it would be delivered
    // at that moment. The zero timeout keeps this from waiting when none is pending, as when
    // SIGPIPE is ignored.
    if (err == EPIPE) {
        // The SIGPIPE this write raised is taken here, not delivered.
        const struct timespec now {};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return err;
}

}  // namespace adda
