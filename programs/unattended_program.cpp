// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/unattended_program.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "adda_test/adda_test.h"
#include "emulation/printable.h"
#include "host/csv_reading_log.h"
#include "host/exit_with_message.h"
#include "host/inherited_signals.h"
#include "host/report_file.h"
#include "host/run_console.h"
#include "host/write_fully.h"
#include "programs/record_run.h"
#include "programs/run_keeping.h"
#include "services/clock.h"
#include "services/exit_status.h"
#include "services/pc.h"
#include "unattended/run_page.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

volatile std::sig_atomic_t stop_requested = 0;
timer_t write_ticker{};
bool have_ticker = false;
bool signals_caught = false;
// SIGALRM was ignored when the program started: one sent from outside stays ignored.
bool alarm_left_ignored = false;

// A write to stdout or stderr that waits on a reader that stopped reading is given up once the
// run is asked to stop: the stop itself interrupts the write under way, and a tick every tenth
// of a second interrupts any that starts after it, so the run ends within a second whatever
// its outputs do.
void on_stop(int sig) {
    stop_requested = sig;
    give_up_blocked_writes();
    if (have_ticker) {
        const struct itimerspec tick {
            {0, 100000000}, { 0, 100000000 }
        };
        timer_settime(write_ticker, 0, &tick, nullptr);
    }
}

// The ticker's SIGALRM comes from its own timer (SI_TIMER, with the timer's mark), and only
// interrupts a blocked write; a SIGALRM sent from outside (kill, timeout -s ALRM: SI_USER) ends
// the run as SIGTERM does.
void on_alarm(int sig, siginfo_t* info, void* /*context*/) {
    if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_ptr == &write_ticker) {
        return;
    }
    if (!alarm_left_ignored) {
        on_stop(sig);
    }
}

}  // namespace

void catch_run_signals() {
    if (signals_caught) {
        return;
    }
    signals_caught = true;
    alarm_left_ignored = left_ignored(SIGALRM);
    struct sigaction alarm {};
    alarm.sa_sigaction = on_alarm;
    alarm.sa_flags = SA_SIGINFO;  // no SA_RESTART: a tick ends a blocked write with EINTR
    sigemptyset(&alarm.sa_mask);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_ptr = &write_ticker;
    have_ticker = sigaction(SIGALRM, &alarm, nullptr) == 0 &&
                  timer_create(CLOCK_MONOTONIC, &event, &write_ticker) == 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (left_ignored(sig)) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_stop;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

namespace {

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

}  // namespace

int run_stop_signal() {
    return static_cast<int>(stop_requested);
}

namespace {

// What the run under way does once the card is held; empty outside the passes.
std::function<void()>& card_held_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void run_card_held() {
    if (card_held_hook()) {
        card_held_hook()();
    }
}

int run_program(RunSetup setup, const RunOutput& output) {
    catch_run_signals();
    setup.stop_signal = [] { return static_cast<int>(stop_requested); };
    if (!setup.unix_now_ms) {
        setup.unix_now_ms = unix_now_ms;
    }
    ProgressLine progress(STDERR_FILENO, isatty(STDERR_FILENO) != 0);
    setup.show_progress = [&progress](const std::string& text) { progress.show(text); };
    setup.clear_progress = [&progress] { progress.clear(); };
    const bool report_on_stdout = setup.options.junit_path == "-" || setup.options.html_path == "-";
    setup.record_on_stdout = output.record_on_stdout;
    ReplacedReport report("--junit", setup.options.junit_path);
    // The page is written as the report is: a started page, replaced by the final one.
    ReplacedReport page("--html", setup.options.html_path);
    std::optional<RunChart> chart;
    if (page.wanted()) {
        chart.emplace(setup.options.limits);
        setup.chart = &*chart;
    }

    RunResult result;
    result.program = setup.program;
    result.version = setup.version;
    // Readings from the simulator's card say so in every result, and its report is named after
    // it, so that no CI server takes them for a card's. A record's readings are the record's.
    result.simulated = setup.simulated && !setup.options.from_record();
    result.report_program = result.simulated ? setup.program : "adda_test";
    result.host = host_name();
    result.command = setup.command;
    result.operator_name = setup.options.operator_name;
    result.part = setup.options.part;
    result.lot = setup.options.lot;
    // A record's readings were taken wherever it was made: its station is the one given.
    result.station = setup.options.station.empty() && !setup.options.from_record()
                         ? result.host
                         : setup.options.station;

    const auto say = [&](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const auto write_report = [&]() {
        std::string error;
        bool written = true;
        if (!report.finish(junit_report(result), error)) {
            say(setup.program + ": " + printable(error));
            written = false;
        }
        if (page.wanted() && !page.finish(run_page(result, *chart, PageFacts{}), error)) {
            say(setup.program + ": " + printable(error));
            written = false;
        }
        return written;
    };
    // The store's row, the reports, then the summary; 0, or 4 when one could not be written,
    // or 128+n when a stop gave up the summary's write: a summary nobody got is no pass.
    const auto write_results = [&]() {
        int status = exit_status::kPassed;
        if (std::string error;
            output.keeping != nullptr && !output.keeping->finish(result, error)) {
            say(setup.program + ": " + printable(error));
            status = exit_status::kNoAccess;
        } else if (output.keeping != nullptr && !output.keeping->notice().empty()) {
            say(setup.program + ": " + printable(output.keeping->notice()));
        }
        const std::string summary = output.json ? json_summary(result) : human_summary(result);
        const bool summary_on_stderr = output.record_on_stdout || report_on_stdout;
        const int summary_fd = summary_on_stderr ? STDERR_FILENO : STDOUT_FILENO;
        // The reports first: a stdout that blocks after a stop is given up, the reports never.
        if (!write_report()) {
            status = exit_status::kNoAccess;
        }
        if (const int err = write_fully(summary_fd, summary); err != 0 && stop_requested == 0) {
            say(setup.program + ": writing the summary to " +
                (summary_on_stderr ? "stderr" : "stdout") + " failed: " + std::strerror(err));
            status = exit_status::kNoAccess;
        } else if (err != 0) {
            status = 128 + static_cast<int>(stop_requested);
        }
        return status;
    };

    if (setup.options.from_record()) {
        // The readings of a record, with no card: the summary, status and reports of a run.
        result.record = setup.options.record_path;
        result.serial = setup.options.serial;
        result.tally = RunTally(setup.options.limits);
        if (std::string error; const int status = read_record(result.record, result, setup.chart,
                                                              error, setup.stop_signal)) {
            if (result.signal != 0) {
                // A stop while the record was read (a pipe whose writer has not ended it): the
                // readings so far, cut short by the signal.
                write_results();
                return status;
            }
            // No summary of a record that could not be read whole, but the reports say why, in
            // place of an older run's.
            result.error = setup.program + ": " + printable(error);
            say(result.error);
            write_report();
            return status;
        }
        const int status = write_results();
        return status == exit_status::kPassed && result.verdict() == Verdict::Fail
                   ? exit_status::kLimitFailed
                   : status;
    }
    if (!setup.failed_before_start.empty()) {
        result.tally = RunTally(setup.options.limits);
        result.serial = setup.options.serial;
        result.planned_samples = setup.options.samples;
        result.planned_s = setup.options.duration_s;
        result.started_unix_ms = result.ended_unix_ms = setup.unix_now_ms();
        if (stop_requested != 0 && blocked_writes_given_up()) {
            // The record's header waited on a stdout nobody reads, and a stop gave it up: the
            // run was cut short by the signal before its first reading.
            result.signal = stop_requested;
            write_results();
            return 128 + result.signal;
        }
        // The line is on stderr already, and no reading was taken: no summary, but the
        // reports say it, in place of an older run's.
        result.error = setup.failed_before_start;
        write_report();
        return exit_status::kNoAccess;
    }
    if (!probe_card(setup, result)) {
        say(CARD_NOT_FOUND);
        // A report of the run that could not begin, so that no older one stands for it.
        return write_report() ? exit_status::kNoCard : exit_status::kNoAccess;
    }
    // Before the first reading: a report that says the run has not finished takes FILE's place.
    result.error = kRunNotFinished;
    if (std::string error;
        !report.start(junit_report(result), error) ||
        (page.wanted() && !page.start(run_page(result, *chart, PageFacts{true}), error))) {
        say(setup.program + ": " + printable(error));
        return exit_status::kNoAccess;
    }
    result.error.clear();
    // The run's row, as started: a run that never gets to its end is never kept as a pass.
    if (std::string error; output.keeping != nullptr && !output.keeping->start(result, error)) {
        // As any end with status 4: the line on stderr is the reports' error too.
        result.error = setup.program + ": " + printable(error);
        say(result.error);
        write_results();
        return exit_status::kNoAccess;
    }

    // A register, record or output that fails mid-run, or a card another instance holds, ends
    // the program through the die path: the results say so, with its line.
    set_ending_hook([&](int status, const std::string& line) {
        note_run_end(setup, result);
        progress.clear();
        if (status != exit_status::kCardBusy && stop_requested != 0 && blocked_writes_given_up()) {
            // A write given up after a stop (the record on a stdout nobody reads): the run
            // was cut short by the signal, not by the output. A wait for a busy card that a
            // signal ended is the busy card's end, which the line names.
            result.signal = stop_requested;
            write_results();
            return 128 + result.signal;
        }
        say(line);
        result.error = line;
        if (status == exit_status::kCardBusy) {
            // The card was never held: all the time the run had was its wait.
            result.waited_s = result.elapsed_s;
            result.elapsed_s = 0;
        }
        const int written = write_results();
        return written != exit_status::kPassed && status == exit_status::kPassed ? written : status;
    });
    // The wait for a card another program holds is no part of the run: once the card is
    // held, the run begins again, before its first register access.
    card_held_hook() = [&] {
        Clock& clock = required(setup.clock, "clock");
        const std::uint64_t now_us = clock.now_us();
        result.waited_s = static_cast<double>(now_us - result.started_us) / 1e6;
        result.started_us = now_us;
        result.started_unix_ms = setup.unix_now_ms();
    };
    run_passes(setup, result);
    card_held_hook() = nullptr;
    set_ending_hook(nullptr);

    int status = write_results();
    if (!result.complete()) {
        return 128 + result.signal;
    }
    if (status == exit_status::kPassed && result.verdict() == Verdict::Fail) {
        status = exit_status::kLimitFailed;
    }
    return status;
}

}  // namespace adda
