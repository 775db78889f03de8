// SPDX-License-Identifier: GPL-2.0-or-later
// A clock for tests: time moves only when the program waits, and input arrives on it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/poll_clock.h"

namespace adda {

// A wait moves the time on to its deadline at once, unless input arrives before: bytes given
// with arrive_at() are written to their descriptor when the time reaches theirs, so a
// terminal console on this clock sees them arrive, and stamps them, at that time. A wait with
// no deadline and nothing to come fails the test that made it (it would never end).
class ManualClock : public PollClock {
  public:
    // A delay as the in-memory screen makes it: recorded, and the time moves on by ms.
    void sleep_ms(unsigned ms) {
        sleeps_.push_back(ms);
        now_us_ += static_cast<std::uint64_t>(ms) * 1000;
    }
    std::uint64_t now_us() override { return now_us_; }
    // For a blocking key read that has to wait for the next key to arrive.
    void advance_to(std::uint64_t us) { now_us_ = std::max(now_us_, us); }
    const std::vector<unsigned>& sleeps() const { return sleeps_; }
    // How many times the console has waited or looked at its input.
    std::size_t polls() const { return polls_; }

    // bytes are written to fd when the time reaches us; arrivals for the same time keep the
    // order given.
    void arrive_at(std::uint64_t us, int fd, std::string bytes) {
        const auto later = std::upper_bound(
            arrivals_.begin(), arrivals_.end(), us,
            [](std::uint64_t t, const Arrival& arrival) { return t < arrival.us; });
        arrivals_.insert(later, Arrival{us, fd, std::move(bytes)});
    }

    int poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) override {
        ++polls_;
        for (;;) {
            bool arrived = false;
            while (!arrivals_.empty() && arrivals_.front().us <= now_us_) {
                const Arrival& next = arrivals_.front();
                if (::write(next.fd, next.bytes.data(), next.bytes.size()) !=
                    static_cast<ssize_t>(next.bytes.size())) {
                    throw std::runtime_error("ManualClock: an arrival could not be written");
                }
                arrivals_.erase(arrivals_.begin());
                arrived = true;
            }
            // A pseudo-terminal hands bytes on a moment after they are written: that moment
            // is real time, none on this clock.
            const int ready = ::poll(fds, static_cast<nfds_t>(count), arrived ? kHandOnMs : 0);
            if (ready != 0) {
                return ready;
            }
            if (!arrivals_.empty() && arrivals_.front().us <= deadline_us) {
                advance_to(arrivals_.front().us);
                continue;
            }
            if (deadline_us == kNoDeadline) {
                throw std::runtime_error("ManualClock: a wait with no end and no input to come");
            }
            advance_to(deadline_us);
            return 0;
        }
    }

  private:
    static constexpr int kHandOnMs = 500;
    struct Arrival {
        std::uint64_t us;
        int fd;
        std::string bytes;
    };
    std::uint64_t now_us_ = 0;
    std::size_t polls_ = 0;
    std::vector<unsigned> sleeps_;
    std::vector<Arrival> arrivals_;
};

}  // namespace adda
