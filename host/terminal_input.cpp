// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/terminal_mode.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

TerminalInput::TerminalInput(int in_fd, PollClock& clock, TerminalOutput& output)
    : in_fd_(in_fd), tty_(isatty(in_fd) != 0), clock_(clock), output_(output) {}

void TerminalInput::input_ended() {
    // The program ends as the user ending it would, with no line: the terminal's owner finishes
    // the screen and gives the terminal back.
    throw RunFailure(exit_status::kPassed, "");
}

void TerminalInput::read_input() {
    unsigned char buf[256];
    // From a pipe, never more than there is room for: what is not read yet waits in the pipe,
    // so a flood loses no key. A terminal's keys are gathered as typed, as the PC's were.
    std::size_t want = sizeof buf;
    if (!tty_) {
        want = std::min(want, decoder_.room());
    }
    ssize_t n = 0;
    do {
        n = ::read(in_fd_, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    if (n <= 0) {
        input_ended();
    }
    const std::uint64_t arrived_us = clock_.now_us();
    for (ssize_t i = 0; i < n; ++i) {
        if (tty_) {
            decoder_.feed_at(buf[i], arrived_us);
        } else {
            decoder_.feed_undecoded(buf[i]);
        }
    }
    // The PC beeped for each key its full buffer could not take.
    const unsigned dropped = decoder_.take_dropped();
    if (dropped > 0) {
        output_.bell(dropped);
    }
}

void TerminalInput::wait_for_input(std::uint64_t deadline_us, bool want_keys) {
    struct pollfd fds[2] = {};
    std::size_t count = 0;
    const bool read_keys = tty_ || (want_keys && decoder_.room() > 0);
    if (read_keys) {
        fds[count].fd = in_fd_;
        fds[count].events = POLLIN;
        ++count;
    }
    if (terminal_mode::wake_fd() >= 0) {
        fds[count].fd = terminal_mode::wake_fd();
        fds[count].events = POLLIN;
        ++count;
    }
    const int ready = clock_.poll_until(deadline_us, fds, count);
    // A terminal watched and found with nothing to read: key_waiting need not ask it again
    // at once.
    quiet_at_us_ = tty_ && ready >= 0 && fds[0].revents == 0 ? clock_.now_us() : kNotQuiet;
    if (ready > 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == in_fd_) {
                read_input();
            } else {
                char drain[64];
                while (::read(fds[i].fd, drain, sizeof drain) > 0) {
                }
            }
        }
    }
    // Otherwise the time ran out, or a signal came and was handled.
    if (terminal_mode::take_repaint()) {
        output_.repaint();
    }
}

void TerminalInput::wait(unsigned ms) {
    const std::uint64_t deadline = clock_.now_us() + static_cast<std::uint64_t>(ms) * 1000;
    while (clock_.now_us() < deadline) {
        wait_for_input(deadline, false);
    }
}

bool TerminalInput::key_waiting() {
    const std::uint64_t now = clock_.now_us();
    if (!decoder_.has_key() &&
        !(quiet_at_us_ != kNotQuiet && now >= quiet_at_us_ && now - quiet_at_us_ < kQuietFreshUs)) {
        wait_for_input(now, true);  // what is there now
    }
    // A pending ESC is settled before the answer: it is the ESC key or the start of a key.
    while (!decoder_.has_key() && decoder_.pending()) {
        decoder_.settle(clock_.now_us());
        if (decoder_.pending()) {
            wait_for_input(decoder_.settles_at(), true);
        }
    }
    return decoder_.has_key();
}

int TerminalInput::read_key() {
    while (!decoder_.has_key()) {
        decoder_.settle(clock_.now_us());
        if (decoder_.has_key()) {
            break;
        }
        wait_for_input(decoder_.pending() ? decoder_.settles_at() : PollClock::kNoDeadline, true);
    }
    return decoder_.take_key();
}

}  // namespace adda
