// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/sim/sim_card_register.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace adda {

std::uint16_t sensor_sample(double percent_rh) {
    const double volts = 2.15 + 0.009 * percent_rh;
    const double counts = std::round(volts * 512.0);
    if (counts <= 0.0) {
        return 0;
    }
    if (counts >= 4095.0) {
        return 4095;
    }
    return static_cast<std::uint16_t>(counts);
}

std::uint16_t steady_humidity_sample(double percent_rh) {
    if (percent_rh != std::floor(percent_rh)) {
        return sensor_sample(percent_rh);
    }
    // The samples shown as N are those from 512 * (2.15 + 0.009 N) up to, not including,
    // 512 * (2.15 + 0.009 (N + 1)): four or five counts, so the middle one has a whole count on
    // either side, far beyond any rounding of the program's single-precision steps.
    const auto first = static_cast<long>(std::ceil(512.0 * (2.15 + 0.009 * percent_rh)));
    const auto last = static_cast<long>(std::ceil(512.0 * (2.15 + 0.009 * (percent_rh + 1)))) - 1;
    return static_cast<std::uint16_t>(std::clamp((first + last) / 2, 0L, 4095L));
}

double drifting_humidity(std::uint64_t us) {
    const double s = static_cast<double>(us) / 1e6;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    // A slow swing over four minutes, a quicker one over forty seconds, and sensor noise of
    // about +-0.6 %RH (a few counts) that changes every tenth of a second.
    const double slow = 8.0 * std::sin(two_pi * s / 240.0);
    const double medium = 3.0 * std::sin(two_pi * s / 41.0 + 1.0);
    const auto tick = static_cast<std::uint32_t>(us / 100000);
    const std::uint32_t hash = (tick * 2654435761u) >> 16;
    const double jitter = (static_cast<double>(hash % 1000) / 1000.0 - 0.5) * 1.2;
    return 45.0 + slow + medium + jitter;
}

std::uint64_t seeded_drift_start_us(std::uint32_t seed) {
    return static_cast<std::uint64_t>(seed) * 1000000u;
}

void SimCardRegister::queue_words(const std::vector<std::uint16_t>& words) {
    queued_.insert(queued_.end(), words.begin(), words.end());
}

void SimCardRegister::record(char kind, std::uint16_t port, std::uint16_t word) {
    const std::uint64_t us = clock_.now_us();
    if (keep_log_) {
        log_.push_back(PortAccess{us, kind, port, word});
    }
    if (trace_) {
        const std::uint64_t since = us >= trace_start_us_ ? us - trace_start_us_ : 0;
        char line[48];
        const int n = std::snprintf(line, sizeof line, "%" PRIu64 " %c %04X\n", since, kind, word);
        trace_lines_.append(line, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (kind == 'R') {
            trace_(trace_lines_);
            trace_lines_.clear();
        }
    }
}

std::uint16_t SimCardRegister::answer() {
    const std::uint16_t word = steady_answer();
    if (noise_ == 0) {
        return word;
    }
    // mt19937's sequence is fixed by the standard, so a seed gives the same run everywhere.
    const auto span = static_cast<std::uint64_t>(noise_) * 2 + 1;
    const auto deviation = static_cast<std::int64_t>(random_() % span) - noise_;
    const std::int64_t sample =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(word & 0x0FFF) + deviation, 0, 4095);
    return static_cast<std::uint16_t>((word & 0xF000) | sample);
}

std::uint16_t SimCardRegister::steady_answer() {
    if (next_queued_ < queued_.size()) {
        return queued_[next_queued_++];
    }
    if (!cycle_.empty()) {
        const std::uint16_t word = cycle_[next_in_cycle_];
        next_in_cycle_ = (next_in_cycle_ + 1) % cycle_.size();
        return word;
    }
    if (word_) {
        return *word_;
    }
    if (humidity_) {
        return steady_humidity_sample(*humidity_);
    }
    if (drift_by_reads_) {
        return sensor_sample(
            drifting_humidity(drift_start_us_ + drift_reads_++ * drift_period_us_));
    }
    return sensor_sample(drifting_humidity(drift_start_us_ + clock_.now_us()));
}

void SimCardRegister::write16(std::uint16_t port, std::uint16_t word) {
    record('W', port, word);
}

std::uint16_t SimCardRegister::read16(std::uint16_t port) {
    const std::uint64_t read = reads_++;
    if (hang_at_ && read >= *hang_at_) {
        // A read that never returns, whatever signal comes.
        for (;;) {
            pause();
        }
    }
    if (fail_at_ && read >= *fail_at_ && fail_) {
        fail_();
    }
    // Only the card's own port answers; an undecoded port floats high.
    const bool decoded = port == port_ || std::find(other_ports_.begin(), other_ports_.end(),
                                                    port) != other_ports_.end();
    const std::uint16_t word = decoded ? answer() : 0xFFFF;
    record('R', port, word);
    return word;
}

}  // namespace adda
