// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock: CLOCK_MONOTONIC, each wait one system call to an absolute deadline.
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
};

// The kernel's own calls.
const ClockCalls& kernel_clock_calls();

class MonotonicClock : public PollClock {
  public:
    explicit MonotonicClock(const ClockCalls& calls = kernel_clock_calls());

    std::uint64_t now_us() override;
    // One system call a wait: with nothing to watch, a sleep to the deadline as an absolute
    // time; with descriptors, ppoll with the time left to the deadline, read just before it
    // (the kernel counts the timeout from its own later start, so the wait never ends early,
    // and the time spent before the wait is not added to the delay). A wake before the
    // deadline with nothing ready sleeps again for what is left.
    int poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) override;

  private:
    std::uint64_t now_ns();

    const ClockCalls& calls_;
};

}  // namespace adda
