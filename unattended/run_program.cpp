// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_program.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "adda_test/adda_test.h"
#include "backends/linux/csv_reading_log.h"
#include "backends/linux/exit_status.h"
#include "backends/linux/printable.h"
#include "backends/linux/write_fully.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

// Carries one unattended run from signal setup to exit status. run_program() installs the
// handlers, fills the gaps in its own copy of the setup, checks the report folder, lets
// run_unattended() take the readings, then writes the summary and the report. The handler and the
// run share only stop_requested: the handler stores the signal's number there and
// setup.stop_signal hands it on, zero while none was caught.
volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int sig) {
    stop_requested = sig;
}

// SIGINT, SIGTERM and SIGHUP end the run after the pass under way, with a summary; a signal
// the parent left ignored (nohup) stays ignored.
void catch_stop_signals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            continue;
        }
        // The zeroed flags leave out SA_RESTART, so a blocking call that the signal interrupts can
        // return with EINTR instead of resuming.
        struct sigaction action {};
        action.sa_handler = on_stop;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

std::string host_name() {
    // One byte is held back and stays zero, since gethostname() may leave a truncated name without
    // its terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

}  // namespace

int run_program(RunSetup setup, const RunOutput& output) {
    catch_stop_signals();
    setup.stop_signal = [] { return static_cast<int>(stop_requested); };
    if (!setup.unix_now_ms) {
        setup.unix_now_ms = unix_now_ms;
    }
    ProgressLine progress(STDERR_FILENO, isatty(STDERR_FILENO) != 0);
    setup.progress = &progress;
    setup.record_on_stdout = output.record_on_stdout;

    const auto write_report = [&](const RunResult& result) {
        std::string error;
        if (setup.options.junit_path.empty() ||
            write_file_by_rename(setup.options.junit_path, junit_report(result, host_name()),
                                 error)) {
            return true;
        }
        std::fprintf(stderr, "%s: %s\n", setup.program.c_str(), printable(error).c_str());
        return false;
    };
    // Checked before the run begins, so that a folder that takes no files is reported before time
    // is spent on readings.
    if (std::string error; !setup.options.junit_path.empty() &&
                           !report_folder_takes_files(setup.options.junit_path, error)) {
        std::fprintf(stderr, "%s: %s\n", setup.program.c_str(), printable(error).c_str());
        return exit_status::kNoAccess;
    }

    RunResult result;
    result.program = setup.program;
    result.version = setup.version;
    if (!run_unattended(setup, result)) {
        std::fprintf(stderr, "%s\n", CARD_NOT_FOUND);
        // A report of the run that could not begin, so that no older one stands for it.
        result.card_found = false;
        result.started_unix_ms = result.ended_unix_ms = setup.unix_now_ms();
        return write_report(result) ? exit_status::kNoCard : exit_status::kNoAccess;
    }

    int status = exit_status::kPassed;
    if (result.verdict() == Verdict::Fail) {
        status = exit_status::kLimitFailed;
    }
    const std::string summary = output.json ? json_summary(result) : human_summary(result);
    // With the record on stdout the summary moves to stderr, so that the two do not mix in one
    // stream.
    const int summary_fd = output.record_on_stdout ? STDERR_FILENO : STDOUT_FILENO;
    if (const int err = write_fully(summary_fd, summary); err != 0) {
        std::fprintf(stderr, "%s: writing the summary to %s failed: %s\n", setup.program.c_str(),
                     summary_fd == STDOUT_FILENO ? "stdout" : "stderr", std::strerror(err));
        status = exit_status::kNoAccess;
    }
    if (!write_report(result)) {
        status = exit_status::kNoAccess;
    }
    // Tested last, so a stopped run's status replaces that of a missed limit or a failed write:
    // SIGINT (2) gives 130, SIGTERM (15) gives 143.
    if (!result.complete()) {
        return 128 + result.signal;
    }
    return status;
}

}  // namespace adda
