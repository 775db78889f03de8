// SPDX-License-Identifier: GPL-2.0-or-later
// A clock that the terminal waits on: the time, and "wait until this time or until input".
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "services/clock.h"

namespace adda {

class PollClock : public Clock {
  public:
    static constexpr std::uint64_t kNoDeadline = UINT64_MAX;

    // Waits, as ppoll does, until one of the count descriptors in fds is ready or until
    // deadline_us on this clock has come (kNoDeadline: no deadline; a deadline already past
    // asks for what is ready now), and sets their revents. Returns the number of ready
    // descriptors, 0 when the deadline came first, -1 (errno EINTR) when a signal came.
    virtual int poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) = 0;
};

}  // namespace adda
