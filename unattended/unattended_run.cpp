// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/unattended_run.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "adda_test/adda_test.h"
#include "host/write_fully.h"
#include "services/clock.h"
#include "services/pc.h"
#include "services/reading_log.h"

namespace adda {

int NoScreen::read_key() {
    // Nothing in a run waits for a key; a call here is a fault of the program.
    std::fputs("adda_test: a key was asked for in an unattended run\n", stderr);
    std::abort();
}

void NoScreen::wait(unsigned ms) {
    const std::uint64_t deadline = clock_.now_us() + static_cast<std::uint64_t>(ms) * 1000;
    while (clock_.now_us() < deadline) {
        clock_.poll_until(deadline, nullptr, 0);
    }
}

void ProgressLine::show(const std::string& text) {
    if (!shown_) {
        return;
    }
    // A line as wide as the terminal would wrap, and the carriage return would then redraw
    // only its last row: the text is cut to the terminal's width, less one column.
    std::string line = text;
    struct winsize size {};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
        line.resize(size.ws_col - 1U);
    }
    drawn_ = draw("\r" + line + "\x1b[K");
}

void ProgressLine::clear() {
    if (shown_ && drawn_) {
        draw("\r\x1b[K");
        drawn_ = false;
    }
}

bool ProgressLine::draw(const std::string& bytes) {
    // Only the terminal's foreground draws: a run started with & leaves the shell's prompt
    // alone, and draws again once fg brings it to the front.
    if (tcgetpgrp(fd_) != getpgrp()) {
        return false;
    }
    // SIGTTOU held back: with stty tostop, a line that goes to the background between the look
    // and the write must not stop the run.
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    // A progress line that cannot be drawn is no reason to stop the run.
    static_cast<void>(write_fully(fd_, bytes));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

std::string progress_text(const RunResult& result, const RunReading& last,
                          std::uint64_t elapsed_us) {
    char text[128];
    const auto done = static_cast<unsigned long long>(result.tally.readings());
    if (result.planned_samples) {
        std::snprintf(text, sizeof text, "reading %llu of %u", done, *result.planned_samples);
    } else {
        const double left = *result.planned_s - static_cast<double>(elapsed_us) / 1e6;
        std::snprintf(text, sizeof text, "reading %llu, %.0f s left", done, left > 0 ? left : 0);
    }
    char value[64];
    std::snprintf(value, sizeof value, ": %.5f V  %d %%RH", last.voltage, last.humidity);
    return std::string(text) + value;
}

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
    Clock& clock = required(setup.clock, "clock");
    result.started_unix_ms = result.ended_unix_ms = setup.unix_now_ms();
    result.started_us = clock.now_us();
    return true;
}

void note_run_end(const RunSetup& setup, RunResult& result) {
    Clock& clock = required(setup.clock, "clock");
    result.elapsed_s = static_cast<double>(clock.now_us() - result.started_us) / 1e6;
    result.ended_unix_ms = setup.unix_now_ms();
}

void run_passes(const RunSetup& setup, RunResult& result) {
    Clock& clock = required(setup.clock, "clock");
    result.started_unix_ms = setup.unix_now_ms();
    result.started_us = clock.now_us();
    const std::uint64_t start_us = result.started_us;
    const std::uint64_t duration_us =
        setup.options.duration_s ? static_cast<std::uint64_t>(*setup.options.duration_s * 1e6) : 0;
    const std::uint16_t channel = 1;
    for (;;) {
        // The first pass begins at the start, within any duration above 0, even one shorter
        // than the clock's microsecond.
        if (setup.options.samples
                ? result.tally.readings() >= *setup.options.samples
                : result.tally.readings() > 0 && clock.now_us() - start_us >= duration_us) {
            break;
        }
        if (setup.stop_signal) {
            result.signal = setup.stop_signal();
            if (result.signal != 0) {
                break;
            }
        }
        const std::uint64_t pass_us = clock.now_us() - start_us;
        const loopbackreading pass = loopbackpass(channel);
        if (setup.progress != nullptr && setup.record_on_stdout) {
            setup.progress->clear();
        }
        logreading(pass.x, static_cast<double>(pass.voltage), pass.humidity);
        const RunReading reading{pass.x, static_cast<double>(pass.voltage), pass.humidity};
        result.tally.add(reading);
        if (setup.chart != nullptr) {
            setup.chart->add(static_cast<double>(pass_us) / 1e6, reading);
        }
        if (setup.progress != nullptr) {
            setup.progress->show(progress_text(result, reading, clock.now_us() - start_us));
        }
    }
    note_run_end(setup, result);
    if (setup.progress != nullptr) {
        setup.progress->clear();
    }
}

bool run_unattended(const RunSetup& setup, RunResult& result) {
    if (!probe_card(setup, result)) {
        return false;
    }
    run_passes(setup, result);
    return true;
}

}  // namespace adda
