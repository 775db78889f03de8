// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/unattended_run.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "adda_test/adda_test.h"
#include "services/clock.h"
#include "services/pc.h"
#include "services/reading_log.h"

namespace adda {

// Carries out a run in two steps: a probe that fills in the plan, limits and card, then a loop of
// loopback passes that logs and tallies each reading. Everything found gathers in one RunResult,
// whose tally also decides when a sample count is reached. The start must be noted before the end,
// since the elapsed time is their difference. The record, chart and progress line are fed inside
// the loop.
std::string progress_text(const RunResult& result, const RunReading& last,
                          std::uint64_t elapsed_us) {
    char text[128];
    const auto done = static_cast<unsigned long long>(result.tally.readings());
    if (result.planned_samples) {
        std::snprintf(text, sizeof text, "reading %llu of %u", done, *result.planned_samples);
    } else {
        // A pass may end after the planned time, which would leave a negative rest: 10 s planned
        // and 10.2 s elapsed shows 0 s left. Without a sample count, planned_s must be set.
        const double left = *result.planned_s - static_cast<double>(elapsed_us) / 1e6;
        std::snprintf(text, sizeof text, "reading %llu, %.0f s left", done, left > 0 ? left : 0);
    }
    return std::string(text) + ": " + voltage_text(last.voltage) + " V  " +
           std::to_string(last.humidity) + " %RH";
}

// The plan, limits and serial go in before the probe, so a result with no card still carries them.
bool probe_card(const RunSetup& setup, RunResult& result) {
    result.planned_samples = setup.options.samples;
    result.planned_s = setup.options.duration_s;
    result.tally = RunTally(setup.options.limits);
    result.serial = setup.options.serial;
    // The probe of the menu's every pass, with nothing drawn.
    if (!findcard()) {
        result.card_found = false;
        result.started_unix_ms = result.ended_unix_ms = setup.unix_now_ms();
        return false;
    }
    result.card_found = true;
    result.card =
        RunCard{setup.card_slot ? setup.card_slot() : std::string("unknown"), ioport, irq};
    note_run_start(setup, result);
    result.ended_unix_ms = result.started_unix_ms;
    return true;
}

void note_run_start(const RunSetup& setup, RunResult& result) {
    Clock& clock = required(setup.clock, "clock");
    result.started_unix_ms = setup.unix_now_ms();
    result.started_us = clock.now_us();
}

void note_run_end(const RunSetup& setup, RunResult& result) {
    Clock& clock = required(setup.clock, "clock");
    result.elapsed_s = static_cast<double>(clock.now_us() - result.started_us) / 1e6;
    result.ended_unix_ms = setup.unix_now_ms();
}

void run_passes(const RunSetup& setup, RunResult& result) {
    Clock& clock = required(setup.clock, "clock");
    // Replaces the start noted by probe_card(), so time spent between the two calls is not
    // counted.
    note_run_start(setup, result);
    // The start may move during the first pass: to when the card is held, after a wait for it.
    const std::uint64_t& start_us = result.started_us;
    const std::uint64_t duration_us =
        setup.options.duration_s ? static_cast<std::uint64_t>(*setup.options.duration_s * 1e6) : 0;
    const std::uint16_t channel = 1;
    // A sample count takes precedence over a duration. Time is checked only between passes: with 1
    // s planned and passes of 0.4 s, the third begins at 0.8 s and the run ends at 1.2 s.
    for (;;) {
        // The first pass begins at the start, within any duration above 0, even one shorter
        // than the clock's microsecond.
        if (setup.options.samples
                ? result.tally.readings() >= *setup.options.samples
                : result.tally.readings() > 0 && clock.now_us() - start_us >= duration_us) {
            break;
        }
        // Asked after the end check, so a signal that comes once the plan is met does not make the
        // run incomplete.
        if (setup.stop_signal) {
            result.signal = setup.stop_signal();
            if (result.signal != 0) {
                break;
            }
        }
        const std::uint64_t pass_us = clock.now_us() - start_us;
        const loopbackreading pass = loopbackpass(channel);
        if (setup.before_record_line) {
            setup.before_record_line();
        }
        logreading(pass.x, static_cast<double>(pass.voltage), pass.humidity);
        const RunReading reading{pass.x, static_cast<double>(pass.voltage), pass.humidity};
        // Must precede the progress line, which takes its reading number from the tally.
        result.tally.add(reading);
        if (setup.chart != nullptr) {
            setup.chart->add(static_cast<double>(pass_us) / 1e6, reading, result.tally.limits());
        }
        if (setup.show_progress) {
            setup.show_progress(progress_text(result, reading, clock.now_us() - start_us));
        }
    }
    note_run_end(setup, result);
    if (setup.clear_progress) {
        setup.clear_progress();
    }
}

// True means only that a card was found; a run cut short by a signal returns true as well.
bool run_unattended(const RunSetup& setup, RunResult& result) {
    if (!probe_card(setup, result)) {
        return false;
    }
    run_passes(setup, result);
    return true;
}

}  // namespace adda
