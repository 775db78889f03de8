// SPDX-License-Identifier: GPL-2.0-or-later
// The run a main starts, over the simulated PC: a failure deep in a backend comes back to the
// one place of the run that catches it, which writes its line and reports and returns its
// status, and gives the terminal back once through its one owner.
#include "programs/program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/run_console.h"
#include "keeping/run_keeping.h"
#include "programs/unattended_program.h"
#include "services/exit_status.h"
#include "services/run_failure.h"
#include "tests/support/sim_pc_fixture.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Failure {
    const char* what;
    int status;
    const char* text;
};

const Failure kFailures[] = {
    {"the card gone", exit_status::kNoAccess,
     "reading the card's register failed: the card is gone"},
    {"the card busy", exit_status::kCardBusy, "card 0000:01:04.0 is in use by process 1"},
};

// The card's register fails at its read number reads.
void fail_at_read(SimPc& pc, std::uint64_t reads, const Failure& failure) {
    pc.card.fail_at_read(reads, [status = failure.status, text = failure.text] {
        throw_run_failure(status, "%s", text);
    });
}

}  // namespace

// A register that fails mid-run ends the unattended run with the failure's status, never a pass:
// the summary and the JUnit report say error, with the line, and the line is on stderr.
TEST(UnattendedProgram, ARegisterThatFailsMidRunEndsItWithTheFailuresStatusAndAnError) {
    for (const Failure& failure : kFailures) {
        SCOPED_TRACE(failure.what);
        SimPc pc;
        NoScreen no_screen(pc.clock);
        PcServices services = adda::pc();
        services.console = &no_screen;
        install_pc(services);
        // In the middle of the first passes.
        fail_at_read(pc, 5, failure);
        const TempDir dir("program-run");
        RunSetup setup;
        setup.clock = &pc.clock;
        setup.program = "adda_test";
        setup.version = "1.1.0";
        setup.options.samples = 10;
        setup.options.junit_path = dir.path() + "/report.xml";
        setup.card_slot = [] { return std::string("0000:01:04.0"); };
        setup.unix_now_ms = [] { return std::int64_t{1798059903123}; };

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_program(setup, RunOutput{true, false, nullptr, std::nullopt});
        const std::string summary = testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();

        const std::string line = std::string("adda_test: ") + failure.text;
        EXPECT_EQ(status, failure.status);
        EXPECT_NE(errors.find(line + "\n"), std::string::npos) << errors;
        const nlohmann::json json = nlohmann::json::parse(summary);
        EXPECT_EQ(json.value("verdict", ""), "error") << summary;
        EXPECT_EQ(json.value("error", ""), line);
        const std::string report = read_file(setup.options.junit_path);
        EXPECT_NE(report.find("<error"), std::string::npos) << report;
        EXPECT_NE(report.find(failure.text), std::string::npos) << report;
    }
}

namespace {

// A store whose end commits, or fails as a full disk does; at the commit it notes what the run
// had shown by then: the bytes on stdout and whether the JUnit report was still the started one.
class EndingStore final : public RunStore {
  public:
    EndingStore(bool commits, std::string report, bool& asked, off_t& shown, bool& started)
        : commits_(commits),
          report_(std::move(report)),
          asked_(asked),
          shown_(shown),
          started_(started) {}
    bool start_run(StoredRun& run, std::string& /*error*/) override {
        run.attempt = 1;
        return true;
    }
    bool finish_run(const StoredRun& /*run*/, std::string& error) override {
        asked_ = true;
        struct stat out {};
        shown_ = fstat(STDOUT_FILENO, &out) == 0 ? out.st_size : -1;
        started_ = read_file(report_).find("the run did not finish") != std::string::npos;
        if (!commits_) {
            error = "the store runs.db: database or disk is full";
        }
        return commits_;
    }
    bool history(const std::string&, const std::string&, std::vector<StoredRun>&,
                 std::string&) override {
        return true;
    }
    bool select_runs(const RunSelection&, std::vector<StoredRun>&, std::string&) override {
        return true;
    }

  protected:
    std::string shown_target() const override { return "runs.db"; }

  private:
    bool commits_;
    std::string report_;
    bool& asked_;
    off_t& shown_;
    bool& started_;
};

}  // namespace

// The verdict is shown only after the store was asked to commit the run's end: at the commit
// nothing is on stdout and the report is still the started one; a store that cannot keep the
// end makes the run an error with the store's line (status 4), never a pass the store lost.
TEST(UnattendedProgram, TheVerdictIsShownOnlyAfterTheStoreCommittedTheEnd) {
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "the end committed" : "the end refused");
        SimPc pc;
        NoScreen no_screen(pc.clock);
        PcServices services = adda::pc();
        services.console = &no_screen;
        install_pc(services);
        const TempDir dir("program-run-store");
        RunSetup setup;
        setup.clock = &pc.clock;
        setup.program = "adda_test";
        setup.version = "1.1.0";
        setup.options.samples = 3;
        setup.options.junit_path = dir.path() + "/report.xml";
        setup.card_slot = [] { return std::string("0000:01:04.0"); };
        setup.unix_now_ms = [] { return std::int64_t{1798059903123}; };
        bool asked = false;
        off_t shown = -1;
        bool started = false;
        RunKeeping keeping(std::make_unique<EndingStore>(commits, setup.options.junit_path, asked,
                                                         shown, started));

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = run_program(setup, RunOutput{true, false, &keeping, std::nullopt});
        const std::string summary = testing::internal::GetCapturedStdout();
        const std::string errors = testing::internal::GetCapturedStderr();
        install_pc({});

        ASSERT_TRUE(asked);
        EXPECT_EQ(shown, 0) << "the summary was out before the store's commit";
        EXPECT_TRUE(started) << "the final report was in place before the store's commit";
        const nlohmann::json json = nlohmann::json::parse(summary);
        const std::string report = read_file(setup.options.junit_path);
        EXPECT_TRUE(json.contains("verdict")) << summary;
        if (commits) {
            EXPECT_EQ(status, exit_status::kPassed) << errors;
            EXPECT_EQ(json.value("verdict", ""), "pass") << summary;
        } else {
            const std::string line = "adda_test: the store runs.db: database or disk is full";
            EXPECT_EQ(status, exit_status::kNoAccess);
            EXPECT_EQ(errors, line + "\n");
            EXPECT_EQ(json.value("verdict", ""), "error") << summary;
            EXPECT_EQ(json.value("error", ""), line);
            EXPECT_NE(report.find("database or disk is full"), std::string::npos) << report;
        }
        EXPECT_EQ(report.find("the run did not finish"), std::string::npos) << report;
    }
}

namespace {

// The terminal's settings as a test sees them: how often they were given back.
class CountingSettings : public TerminalSettings {
  public:
    void enter(int /*in_fd*/) override { active_ = true; }
    void restore() override {
        ++restores;
        active_ = false;
    }
    bool active() const override { return active_; }
    int restores = 0;

  private:
    bool active_ = false;
};

// Runs the menu over pipes on keys, then the end of its input, and gives its status, with the
// restores counted once the terminal's session has ended.
std::optional<int> run_menu_on(SimPc& pc, const std::string& keys, CountingSettings& settings) {
    int in[2]{-1, -1};
    int out[2]{-1, -1};
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(in[1]);
    std::optional<int> status;
    {
        TerminalSession terminal(pc.clock, settings, in[0], out[1]);
        status = run_menu(adda::pc(), terminal);
    }
    install_pc({});
    for (int fd : {in[0], out[0], out[1]}) {
        close(fd);
    }
    return status;
}

}  // namespace

// Each way the menu ends gives the terminal back exactly once: ESC, the end of its input, and
// a register that fails (with the line on stderr).
TEST(MenuRun, EachEndGivesTheTerminalBackOnce) {
    {
        SCOPED_TRACE("ESC");
        SimPc pc;
        CountingSettings settings;
        EXPECT_EQ(run_menu_on(pc, "\x1b", settings), std::nullopt);
        EXPECT_EQ(settings.restores, 1);
    }
    {
        SCOPED_TRACE("the end of the input");
        SimPc pc;
        CountingSettings settings;
        EXPECT_EQ(run_menu_on(pc, "", settings), std::optional<int>(exit_status::kPassed));
        EXPECT_EQ(settings.restores, 1);
    }
    for (const Failure& failure : kFailures) {
        SCOPED_TRACE(failure.what);
        SimPc pc;
        // Its first read: the menu's test stops at the end of the input.
        fail_at_read(pc, 0, failure);
        CountingSettings settings;
        testing::internal::CaptureStderr();
        const std::optional<int> status = run_menu_on(pc, "1", settings);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, std::optional<int>(failure.status));
        EXPECT_EQ(settings.restores, 1);
        EXPECT_NE(errors.find(std::string("adda_test: ") + failure.text + "\n"), std::string::npos)
            << errors;
    }
}

}  // namespace adda
