// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock: CLOCK_MONOTONIC, with waits on a timer of its own.
#pragma once

#include "host/poll_clock.h"

namespace adda {

class MonotonicClock : public PollClock {
  public:
    MonotonicClock();
    ~MonotonicClock() override;
    MonotonicClock(const MonotonicClock&) = delete;
    MonotonicClock& operator=(const MonotonicClock&) = delete;

    std::uint64_t now_us() override;
    // A deadline is an absolute time on a timerfd: a relative timeout would add the time spent
    // before the wait to every delay. Without a timerfd, a relative timeout taken just before
    // the wait.
    int poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) override;

  private:
    int timer_fd_ = -1;
};

}  // namespace adda
