// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock: CLOCK_MONOTONIC, each wait ending at its deadline with no slack added.
#pragma once

#include <poll.h>

#include <ctime>

#include "host/poll_clock.h"

namespace adda {

// The kernel's calls the clock makes, so that a test can stand in for the kernel.
struct ClockCalls {
    // CLOCK_MONOTONIC now; 0, or -1 with errno set.
    int (*now)(struct timespec* ts);
    // ppoll with a relative timeout (nullptr: none) and no signal mask.
    int (*poll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout);
    // Sleeps until the absolute time at on CLOCK_MONOTONIC (clock_nanosleep, TIMER_ABSTIME);
    // 0, or an errno value (EINTR: a signal came).
    int (*sleep_until)(const struct timespec* at);
    // A timer on CLOCK_MONOTONIC that a poll can watch (timerfd_create, close-on-exec): its
    // descriptor, or -1.
    int (*timer_create)();
    // Arms the timer fd to the absolute time at (timerfd_settime, TFD_TIMER_ABSTIME), which
    // also clears an expiry not read; 0, or -1 with errno set.
    int (*timer_arm)(int fd, const struct timespec* at);
    // Closes the timer (close).
    int (*timer_close)(int fd);
};

// The kernel's own calls.
const ClockCalls& kernel_clock_calls();

class MonotonicClock : public PollClock {
  public:
    explicit MonotonicClock(const ClockCalls& calls = kernel_clock_calls());
    ~MonotonicClock() override;
    MonotonicClock(const MonotonicClock&) = delete;
    MonotonicClock& operator=(const MonotonicClock&) = delete;

    // The waits at most this long from now go to a ppoll's own timeout: the kernel gives a
    // poll's timeout a slack of 0.1 % of itself whatever the timer slack, here 1 us at most.
    static constexpr std::uint64_t kShortWaitNs = 1000000;

    std::uint64_t now_us() override;
    // With nothing to watch, one sleep to the deadline as an absolute time. With descriptors,
    // a short wait (up to kShortWaitNs) is one ppoll with the time left to the deadline, read
    // just before it (the kernel counts the timeout from its own later start, so the wait
    // never ends early, and the time spent before the wait is not added to the delay); a
    // longer one arms a timer to the deadline as an absolute time, which the kernel fires with
    // no slack (the clock's one timer, made at the first such wait), and ppolls the
    // descriptors and the timer with no timeout: two system calls, where a 100 ms timeout
    // would be late by up to 100 us. A wake before the deadline with nothing ready waits again
    // for what is left.
    int poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) override;

  private:
    std::uint64_t now_ns();
    // The ppoll of fds and the timer armed to deadline_ns; what ppoll returns for fds alone
    // (0 when only the timer fired), or -2 when there is no timer to arm.
    int poll_with_timer(std::uint64_t deadline_ns, struct pollfd* fds, std::size_t count);

    const ClockCalls& calls_;
    int timer_fd_ = -1;
    bool timer_failed_ = false;
};

}  // namespace adda
