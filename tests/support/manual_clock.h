// SPDX-License-Identifier: GPL-2.0-or-later
// A clock for tests: time moves only when the program waits.
#pragma once

#include <cstdint>
#include <vector>

#include "services/clock.h"

namespace adda {

class ManualClock : public Clock {
  public:
    void sleep_ms(unsigned ms) override {
        sleeps_.push_back(ms);
        now_us_ += static_cast<std::uint64_t>(ms) * 1000;
    }
    std::uint64_t now_us() override { return now_us_; }
    // For a blocking key read that has to wait for the next key to arrive.
    void advance_to(std::uint64_t us) {
        if (us > now_us_) {
            now_us_ = us;
        }
    }
    const std::vector<unsigned>& sleeps() const { return sleeps_; }

  private:
    std::uint64_t now_us_ = 0;
    std::vector<unsigned> sleeps_;
};

}  // namespace adda
