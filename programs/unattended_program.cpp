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
#include "formats/printable.h"
#include "host/csv_reading_log.h"
#include "host/failure_line.h"
#include "host/inherited_signals.h"
#include "host/report_file.h"
#include "host/run_console.h"
#include "host/write_fully.h"
#include "keeping/run_keeping.h"
#include "programs/record_run.h"
#include "services/clock.h"
#include "services/exit_status.h"
#include "services/pc.h"
#include "services/run_failure.h"
#include "store/run_store.h"
#include "unattended/run_outcome.h"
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
void request_run_stop(int sig) {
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
        request_run_stop(sig);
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
        action.sa_handler = request_run_stop;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    // A wait for the lab's server ends on the same signals.
    set_store_stop(run_stop_signal);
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

namespace {

// The run's results as they are written at its end: the result, the JUnit report and the page
// (each written as a started one, replaced by the final one), the store's row, the summary.
class RunResults {
  public:
    RunResults(const RunSetup& setup, const RunOutput& output, ProgressLine& progress)
        : setup_(setup),
          output_(output),
          progress_(progress),
          report_on_stdout_(setup.options.junit_path == "-" || setup.options.html_path == "-"),
          report_("--junit", setup.options.junit_path),
          page_("--html", setup.options.html_path) {
        if (page_.wanted()) {
            chart_.emplace();
        }
        describe_run();
    }

    RunResult& result() { return result_; }
    RunChart* chart() { return chart_ ? &*chart_ : nullptr; }

    void say(const std::string& line) const { std::fprintf(stderr, "%s\n", line.c_str()); }

    // The JUnit report: the run's own, or in a batch its testsuite of the batch's.
    std::string junit_text() const {
        return output_.batch_index ? junit_suite(result_, *output_.batch_index)
                                   : junit_report(result_);
    }

    // The page: the run's own, or in a batch its body, its ids the card's, for the batch's page.
    std::string page_text(const PageFacts& facts) const {
        return output_.batch_index
                   ? run_page_body(result_, *chart_, facts,
                                   "card-" + std::to_string(*output_.batch_index) + "-")
                   : run_page(result_, *chart_, facts);
    }

    // The run's line on stderr and the reports' error too.
    void say_error(const std::string& line) {
        result_.error = line;
        say(line);
    }

    // Before the first reading: reports that say the run has not finished take FILE's place.
    bool start_reports() {
        result_.running = true;
        std::string error;
        const bool started = report_.start(junit_text(), error) &&
                             (!page_.wanted() || page_.start(page_text(PageFacts{true}), error));
        result_.running = false;
        if (!started) {
            say(setup_.program + ": " + printable(error));
        }
        return started;
    }

    bool write_reports() {
        std::string error;
        bool written = true;
        if (!report_.finish(junit_text(), error)) {
            say(setup_.program + ": " + printable(error));
            written = false;
        }
        if (page_.wanted() && !page_.finish(page_text(PageFacts{}), error)) {
            say(setup_.program + ": " + printable(error));
            written = false;
        }
        return written;
    }

    // The store's row, the reports, then the summary; 0, or 4 when one could not be written,
    // or 128+n when a stop gave up the summary's write: a summary nobody got is no pass.
    // The verdict is shown only after the store's commit of the run's end, and the lab's server
    // is tried only after the verdict is shown. A run whose end the store could not take (an
    // outbox that kept it says so in its notice instead) is an error in the summary and every
    // report, with the store's line: never a pass the store lost.
    int write_all() {
        int status = exit_status::kPassed;
        bool kept = output_.keeping != nullptr;
        if (std::string error; kept && !output_.keeping->finish(result_, error)) {
            kept = false;
            const std::string line = setup_.program + ": " + printable(error);
            if (result_.error.empty()) {
                say_error(line);
            } else {
                say(line);
            }
            status = exit_status::kNoAccess;
        }
        const std::string summary = output_.json ? json_summary(result_) : human_summary(result_);
        const bool summary_on_stderr = output_.record_on_stdout || report_on_stdout_;
        const int summary_fd = summary_on_stderr ? STDERR_FILENO : STDOUT_FILENO;
        // The reports first: a stdout that blocks after a stop is given up, the reports never.
        if (!write_reports()) {
            status = exit_status::kNoAccess;
        }
        if (const int err = write_fully(summary_fd, summary); err != 0 && stop_requested == 0) {
            say(setup_.program + ": writing the summary to " +
                (summary_on_stderr ? "stderr" : "stdout") + " failed: " + std::strerror(err));
            status = exit_status::kNoAccess;
        } else if (err != 0) {
            status = 128 + static_cast<int>(stop_requested);
        }
        // The lab's server gets the run only now that its verdict is out.
        if (kept) {
            output_.keeping->after_verdict();
            if (!output_.keeping->notice().empty()) {
                say(setup_.program + ": " + printable(output_.keeping->notice()));
                if (output_.keeping->notice_fails() && status == exit_status::kPassed) {
                    status = exit_status::kNoAccess;
                }
            }
        }
        return status;
    }

    // A register, record or output that failed mid-run, or a card another instance holds: the
    // results say so, with its line.
    int end_on_failure(const RunFailure& failure) {
        const std::string line = start_failure_line(failure, false);
        note_run_end(setup_, result_);
        progress_.clear();
        if (failure.status != exit_status::kCardBusy && stop_requested != 0 &&
            blocked_writes_given_up()) {
            // A write given up after a stop (the record on a stdout nobody reads): the run
            // was cut short by the signal, not by the output. A wait for a busy card that a
            // signal ended is the busy card's end, which the line names.
            result_.signal = stop_requested;
            write_all();
            return 128 + result_.signal;
        }
        say_error(line);
        if (failure.status == exit_status::kCardBusy) {
            // The card was never held: all the time the run had was its wait.
            result_.waited_s = result_.elapsed_s;
            result_.elapsed_s = 0;
        }
        const int written = write_all();
        return written != exit_status::kPassed && failure.status == exit_status::kPassed
                   ? written
                   : failure.status;
    }

  private:
    // Who ran which card where, as every result and report names it.
    void describe_run() {
        result_.program = setup_.program;
        result_.version = setup_.version;
        // Readings from the simulator's card say so in every result, and its report is named
        // after it, so that no CI server takes them for a card's. A record's readings are the
        // record's.
        result_.simulated = setup_.simulated && !setup_.options.from_record();
        result_.report_program = result_.simulated ? setup_.program : "adda_test";
        result_.host = host_name();
        result_.command = setup_.command;
        result_.operator_name = setup_.options.operator_name;
        result_.part = setup_.options.part;
        result_.lot = setup_.options.lot;
        // A record's readings were taken wherever it was made: its station is the one given.
        result_.station = setup_.options.station.empty() && !setup_.options.from_record()
                              ? result_.host
                              : setup_.options.station;
    }

    const RunSetup& setup_;
    const RunOutput& output_;
    ProgressLine& progress_;
    const bool report_on_stdout_;
    ReplacedReport report_;
    ReplacedReport page_;
    std::optional<RunChart> chart_;
    RunResult result_;
};

// The readings of a record, with no card: the summary, status and reports of a run.
int run_record(const RunSetup& setup, RunResults& results) {
    RunResult& result = results.result();
    result.record = setup.options.record_path;
    result.serial = setup.options.serial;
    result.tally = RunTally(setup.options.limits);
    if (std::string error; const int status = read_record(result.record, result, setup.chart, error,
                                                          setup.stop_signal)) {
        if (result.signal != 0) {
            // A stop while the record was read (a pipe whose writer has not ended it): the
            // readings so far, cut short by the signal.
            results.write_all();
            return status;
        }
        // No summary of a record that could not be read whole, but the reports say why, in
        // place of an older run's.
        results.say_error(setup.program + ": " + printable(error));
        results.write_reports();
        return status;
    }
    return run_exit_status(result, results.write_all());
}

// A run that failed before its start, its line on stderr already.
int end_before_start(const RunSetup& setup, RunResults& results) {
    RunResult& result = results.result();
    result.tally = RunTally(setup.options.limits);
    result.serial = setup.options.serial;
    result.planned_samples = setup.options.samples;
    result.planned_s = setup.options.duration_s;
    result.started_unix_ms = result.ended_unix_ms = setup.unix_now_ms();
    if (stop_requested != 0 && blocked_writes_given_up()) {
        // The record's header waited on a stdout nobody reads, and a stop gave it up: the
        // run was cut short by the signal before its first reading.
        result.signal = stop_requested;
        results.write_all();
        return 128 + result.signal;
    }
    // No reading was taken: no summary, but the reports say it, in place of an older run's.
    result.error = setup.failed_before_start;
    results.write_reports();
    return exit_status::kNoAccess;
}

// The card's passes, from the probe to the summary.
int run_card(const RunSetup& setup, const RunOutput& output, RunResults& results) {
    RunResult& result = results.result();
    if (!probe_card(setup, result)) {
        results.say(CARD_NOT_FOUND);
        // A report of the run that could not begin, so that no older one stands for it.
        return results.write_reports() ? exit_status::kNoCard : exit_status::kNoAccess;
    }
    if (!results.start_reports()) {
        return exit_status::kNoAccess;
    }
    // The run's row, as started: a run that never gets to its end is never kept as a pass.
    if (std::string error; output.keeping != nullptr && !output.keeping->start(result, error)) {
        // As any end with status 4: the line on stderr is the reports' error too.
        results.say_error(setup.program + ": " + printable(error));
        results.write_all();
        return exit_status::kNoAccess;
    }
    // The wait for a card another program holds is no part of the run: once the card is
    // held, the run begins again, before its first register access.
    card_held_hook() = [&] {
        const std::uint64_t asked_us = result.started_us;
        note_run_start(setup, result);
        result.waited_s = static_cast<double>(result.started_us - asked_us) / 1e6;
    };
    try {
        run_passes(setup, result);
    } catch (const RunFailure& failure) {
        card_held_hook() = nullptr;
        return results.end_on_failure(failure);
    }
    card_held_hook() = nullptr;

    return run_exit_status(result, results.write_all());
}

}  // namespace

int run_program(RunSetup setup, const RunOutput& output) {
    catch_run_signals();
    setup.stop_signal = [] { return static_cast<int>(stop_requested); };
    if (!setup.unix_now_ms) {
        setup.unix_now_ms = unix_now_ms;
    }
    ProgressLine progress(STDERR_FILENO, isatty(STDERR_FILENO) != 0);
    setup.show_progress = [&progress](const std::string& text) { progress.show(text); };
    setup.clear_progress = [&progress] { progress.clear(); };
    if (output.record_on_stdout) {
        // On one terminal each line of the record has a row of its own.
        setup.before_record_line = [&progress] { progress.clear(); };
    }
    RunResults results(setup, output, progress);
    setup.chart = results.chart();
    try {
        if (setup.options.from_record()) {
            return run_record(setup, results);
        }
        if (!setup.failed_before_start.empty()) {
            return end_before_start(setup, results);
        }
        return run_card(setup, output, results);
    } catch (const RunFailure& failure) {
        // Before the card's passes (its probe, the run's row) or while the results were being
        // written: the line alone.
        results.say(start_failure_line(failure, false));
        return failure.status;
    }
}

}  // namespace adda
