// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated card's 16-bit register, with a humidity sensor on channel 1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "services/clock.h"
#include "services/port_io.h"

namespace adda {

// The sensor: 2.15 V at 0 %RH and 9 mV per %RH, into a converter of 512 counts per volt.
std::uint16_t sensor_sample(double percent_rh);

// The sample for a steady humidity the user gave (--humidity). The program shows the whole
// %RH below its reading (it truncates), so a whole N gives the sample in the middle of the
// band of samples the program shows as N, away from both edges; any other value is the
// sensor's own sample.
std::uint16_t steady_humidity_sample(double percent_rh);

// A room whose humidity wanders slowly around 45 %RH, with a little sensor noise; a function of
// time alone, so a run with a given clock always reads the same.
double drifting_humidity(std::uint64_t us);

// The room's time a seed starts the drift at: the seed's number of seconds.
std::uint64_t seeded_drift_start_us(std::uint32_t seed);

// The room's time between two reads of a drift that follows the reads: one loopback pass.
inline constexpr std::uint64_t kDriftReadPeriodUs = 201000;

struct PortAccess {
    std::uint64_t us;
    char kind;  // 'W' or 'R'
    std::uint16_t port;
    std::uint16_t word;
};

class SimCardRegister : public PortIo {
  public:
    SimCardRegister(std::uint16_t port, Clock& clock) : port_(port), clock_(clock) {}

    // Another card's register, answered the same way (the simulated cards share one sensor).
    void also_answer_at(std::uint16_t port) { other_ports_.push_back(port); }
    // Every read returns this word.
    void answer_word(std::uint16_t word) { word_ = word; }
    // Reads come from the sensor at this steady humidity.
    void answer_humidity(double percent_rh) { humidity_ = percent_rh; }
    // Reads give these words in turn, from the first again after the last.
    void answer_words(std::vector<std::uint16_t> words) { cycle_ = std::move(words); }
    // Each sample (bits 0 to 11) read moves by up to counts either way, kept within 0 to 4095,
    // by a generator started from seed: the same seed gives the same deviations.
    void add_noise(unsigned counts, std::uint32_t seed) {
        noise_ = counts;
        random_.seed(seed);
    }
    // The drifting humidity follows the reads rather than the clock: the n-th read of it (from
    // 0) sees the room at start_us + n * period_us, so that two runs read the same whenever
    // their reads come.
    void drift_by_reads(std::uint64_t start_us, std::uint64_t period_us) {
        drift_by_reads_ = true;
        drift_start_us_ = start_us;
        drift_period_us_ = period_us;
    }
    // The drifting humidity follows the clock from start_us on: each read sees the room at
    // start_us + the clock's time, so that cards of other starts read other rooms at once.
    void drift_with_clock_from(std::uint64_t start_us) { drift_start_us_ = start_us; }
    // A card that fails at its reads-th read (0: the first) and after: fail is called in place
    // of the read (a card pulled out, one another program holds), and hang keeps the read from
    // ever returning (a card that never answers).
    void fail_at_read(std::uint64_t reads, std::function<void()> fail) {
        fail_at_ = reads;
        fail_ = std::move(fail);
    }
    void hang_at_read(std::uint64_t reads) { hang_at_ = reads; }
    // Queue words to answer the next reads with, before the steady source is used again.
    void queue_words(const std::vector<std::uint16_t>& words);

    // One line per access ("215034 W 0081"), times counted from start_us; handed to out on
    // every read, so at least once per pass of the test. Off unless asked for.
    void trace_to(std::function<void(std::string_view)> out, std::uint64_t start_us) {
        trace_ = std::move(out);
        trace_start_us_ = start_us;
    }
    // Keeps every access in memory for log(); off unless asked for.
    void keep_log(bool keep) { keep_log_ = keep; }
    const std::vector<PortAccess>& log() const { return log_; }

    void write16(std::uint16_t port, std::uint16_t word) override;
    std::uint16_t read16(std::uint16_t port) override;

  private:
    void record(char kind, std::uint16_t port, std::uint16_t word);
    std::uint16_t answer();
    std::uint16_t steady_answer();

    std::uint16_t port_;
    std::uint64_t reads_ = 0;
    std::optional<std::uint64_t> fail_at_;
    std::function<void()> fail_;
    std::optional<std::uint64_t> hang_at_;
    std::vector<std::uint16_t> other_ports_;
    Clock& clock_;
    std::optional<std::uint16_t> word_;
    std::vector<std::uint16_t> cycle_;
    std::size_t next_in_cycle_ = 0;
    unsigned noise_ = 0;
    std::mt19937 random_;
    std::optional<double> humidity_;
    bool drift_by_reads_ = false;
    std::uint64_t drift_start_us_ = 0;
    std::uint64_t drift_period_us_ = 0;
    std::uint64_t drift_reads_ = 0;
    std::vector<std::uint16_t> queued_;
    std::size_t next_queued_ = 0;
    std::function<void(std::string_view)> trace_;
    std::string trace_lines_;
    std::uint64_t trace_start_us_ = 0;
    bool keep_log_ = false;
    std::vector<PortAccess> log_;
};

}  // namespace adda
