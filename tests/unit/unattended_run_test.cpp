// SPDX-License-Identifier: GPL-2.0-or-later
// The unattended run over the simulated PC on the manual clock: the passes it drives, the
// verdict over every kind of limit and bound, the figures, the reports and the stop.
#include "unattended/unattended_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/run_console.h"
#include "programs/option_conflicts.h"
#include "tests/support/sim_pc_fixture.h"
#include "unattended/run_options.h"
#include "unattended/run_outcome.h"
#include "unattended/run_page.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

// The simulated PC with no screen: the run's console.
struct RunPc : SimPc {
    // The base class is built first, so its clock exists when no_screen takes it. The services
    // pc() hands back are then copied, only the console is exchanged, and the copy is installed
    // again: the ports and the other services stay as they were. A run started after this finds
    // the console that draws nothing, while pc.screen stays there to show that it was left alone.
    explicit RunPc(const SimPcOptions& opts = SimPcOptions{}) : SimPc(opts), no_screen(clock) {
        PcServices services = pc();
        services.console = &no_screen;
        install_pc(services);
    }
    // The installed services point at this member, so a RunPc has to stay where it was built, and
    // alive, for as long as a run may use its console. The helpers below take it by reference for
    // that reason.
    NoScreen no_screen;
};

// The setup keeps a pointer to pc's clock, so it must not outlive pc. The wall time is a constant,
// apart from the manual clock: a run that takes 0.603 s by the manual clock still begins and ends
// at the same UTC stamp, which lets the tests compare the dates as fixed text.
RunSetup setup_for(RunPc& pc, const RunOptions& options) {
    RunSetup setup;
    setup.clock = &pc.clock;
    setup.program = "adda_test_sim";
    setup.version = "1.1.0";
    setup.options = options;
    setup.card_slot = [] { return std::string("0000:01:04.0"); };
    setup.unix_now_ms = [] { return std::int64_t{1798059903123}; };  // 2026-12-23T21:05:03.123Z
    return setup;
}

// The local time zone for one test, and the one before it back after it.
class TimeZone {
  public:
    // The old value is copied into a string before setenv, because the pointer getenv returns may
    // no longer hold after the environment changes. Without tzset the C library could go on
    // formatting local time in the zone it read earlier.
    explicit TimeZone(const char* tz) {
        const char* before = std::getenv("TZ");
        had_ = before != nullptr;
        before_ = had_ ? before : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    // What the constructor found is put back, and tzset is called on both paths, so the tests that
    // run later in this process see the zone they would have seen anyway.
    ~TimeZone() {
        if (had_) {
            setenv("TZ", before_.c_str(), 1);
        } else {
            // A TZ that is set but empty does not mean the same as no TZ: the C library takes the
            // first as UTC and the second as the system's own zone. Hence had_ is kept beside
            // before_, and a variable that was missing is removed again, not set to an empty text.
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the environment a second time, perhaps after another TimeZone had set
    // its own value, so copying is ruled out.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

  private:
    bool had_ = false;
    std::string before_;
};

RunOptions samples(std::uint32_t n) {
    RunOptions options;
    options.samples = n;
    return options;
}

// Builds a limit through the same parser the command line uses, so a table can write \"12:93\" or
// \":37.5\". The option name serves only for the error text. EXPECT is used because the ASSERT
// macros return without a value and cannot stand in a function that returns one.
RangeLimit range(const char* text) {
    RangeLimit parsed;
    std::string error;
    EXPECT_TRUE(parse_range_limit("--expect", text, parsed, error)) << error;
    return parsed;
}

// For runs that are expected to take place: a false return from run_unattended fails the test
// here. Tests of a missing card, a stop or a late hold call run_unattended themselves, as they
// need another return value, a changed setup or the result object beforehand.
RunResult run(RunPc& pc, const RunOptions& options) {
    RunResult result;
    result.program = "adda_test_sim";
    result.version = "1.1.0";
    EXPECT_TRUE(run_unattended(setup_for(pc, options), result));
    return result;
}

}  // namespace

// One pass is four writes and a read. The card's log is compared twice, first for the kind and
// order of accesses and then for their times, so a failure tells whether the sequence or the
// timing moved.
TEST(UnattendedRun, EachPassIsTheLoopbackTestsOwnWithNothingDrawn) {
    RunPc pc;
    pc.card.answer_word(0x0800);
    const RunResult result = run(pc, samples(3));
    EXPECT_EQ(result.tally.readings(), 3u);
    std::vector<std::pair<char, std::uint16_t>> accesses;
    for (const PortAccess& a : pc.card.log()) {
        EXPECT_EQ(a.port, 0xE000);
        // The word of a read is replaced by 0, so that the expected pass can be written without
        // the card's answer; for a write the word itself is compared.
        accesses.emplace_back(a.kind, a.kind == 'W' ? a.word : 0);
    }
    std::vector<std::pair<char, std::uint16_t>> pass = {
        {'W', 0x0081}, {'W', 0x0001}, {'W', 0x1001}, {'W', 0x0001}, {'R', 0}};
    std::vector<std::pair<char, std::uint16_t>> expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), pass.begin(), pass.end());
    }
    EXPECT_EQ(accesses, expected);
    // Bit 7 held 1 ms, then 100 ms and 100 ms: 201 ms a pass, and no header wait.
    std::vector<std::uint64_t> times;
    for (const PortAccess& a : pc.card.log()) {
        times.push_back(a.us);
    }
    // In each pass the second write comes 1000 us after the first, and the rest follow at that
    // same time. The next pass begins 200000 us later, so the second starts at 201000 and the
    // third at 402000.
    EXPECT_EQ(times,
              (std::vector<std::uint64_t>{0, 1000, 1000, 1000, 1000, 201000, 202000, 202000, 202000,
                                          202000, 402000, 403000, 403000, 403000, 403000}));
    // The last access is at 403000 us, yet the clock ends at 603000: the two holds of 100 ms after
    // the read belong to the last pass as well. Three passes of 201 ms give 603 ms, the same
    // figure elapsed_s has below.
    EXPECT_EQ(pc.clock.now_us(), 603000u);
    // A MemoryScreen that was just made gives the text of an untouched screen, so the comparison
    // holds only if the run wrote no visible text.
    EXPECT_EQ(pc.screen.text(), MemoryScreen().text()) << "nothing reaches a screen";
    EXPECT_EQ(result.card.slot, "0000:01:04.0");
    EXPECT_EQ(result.card.io_base, 0xE000);
    EXPECT_EQ(result.card.irq, 11);
    EXPECT_NEAR(result.elapsed_s, 0.603, 1e-9);
}

// A pass runs if it begins before the time is up, and one that has begun is finished. With 0.201 s
// the second pass would begin exactly at the end and is not run; with 0.2011 s it begins 0.1 ms
// before the end and is. For 1.0 s a sixth pass would begin at 1005 ms, so five are run.
TEST(UnattendedRun, ADurationRunsThePassesThatBeginWithinIt) {
    struct Case {
        double seconds;
        std::uint64_t readings;
    };
    // Passes begin at 0, 201, 402, 603 and 804 ms; the first at once, however short the time.
    const Case cases[] = {{0.0000001, 1}, {0.001, 1}, {0.201, 1}, {0.2011, 2},
                          {0.804, 4},     {0.805, 5}, {1.0, 5}};
    for (const Case& c : cases) {
        RunPc pc;
        pc.card.answer_word(0x0800);
        RunOptions options;
        options.duration_s = c.seconds;
        EXPECT_EQ(run(pc, options).tally.readings(), c.readings) << c.seconds << " s";
    }
}

// A register whose first access waits for the card (another program held it) and then moves
// the run's start to that moment, as the lock does.
struct HeldLate : PortIo {
    HeldLate(PortIo& inner, ManualClock& on, RunResult& into, std::uint64_t wait)
        : card(inner), clock(on), result(into), wait_us(wait) {}
    // The wait is put into the first write because a pass opens with one. The order inside
    // matters: waited_s is worked out from the old started_us, and only then is started_us moved
    // to the present. The other way round the wait would come out as 0.
    void write16(std::uint16_t port, std::uint16_t word) override {
        if (!held) {
            held = true;
            clock.advance_to(clock.now_us() + wait_us);
            result.waited_s = static_cast<double>(clock.now_us() - result.started_us) / 1e6;
            result.started_us = clock.now_us();
        }
        card.write16(port, word);
    }
    // Reads need no wait of their own: by the time a pass reads, its writes have already gone
    // through write16 and the card is held.
    std::uint16_t read16(std::uint16_t port) override { return card.read16(port); }
    PortIo& card;
    ManualClock& clock;
    RunResult& result;
    std::uint64_t wait_us;
    bool held = false;
};

// The run must take its end from started_us as it stands after the first access. Had the end been
// fixed at 1 s beforehand, the clock would be at 5.201 s after one pass and the run would stop
// with a single reading, not five.
TEST(UnattendedRun, ADurationBeginsWhenTheCardIsHeld) {
    RunPc pc;
    pc.card.answer_word(0x0800);
    RunOptions options;
    options.duration_s = 1.0;
    RunResult result;
    // The late port gets the very RunResult that run_unattended fills in, since it changes
    // started_us and waited_s while the run is under way. The wait is in microseconds, 5 s here.
    HeldLate late(pc.card, pc.clock, result, 5000000);
    // The name has to be qualified because the local variable pc hides the function. The copy
    // keeps the clock and the console without a screen; only the ports are exchanged.
    PcServices services = adda::pc();
    services.ports = &late;
    const ScopedPc held_late(services);
    ASSERT_TRUE(run_unattended(setup_for(pc, options), result));
    EXPECT_EQ(result.tally.readings(), 5u) << "the passes that begin within 1 s of the hold";
    EXPECT_DOUBLE_EQ(result.waited_s, 5.0);
    // Five passes of 201 ms make 1.005 s. Counted from before the wait it would be 6.005 s.
    EXPECT_NEAR(result.elapsed_s, 1.005, 0.001) << "the wait is no part of the run's time";
}

// Without a card the run returns false before any port is touched: the log stays empty and ioport
// stays 0, so no write goes to an address that was never found.
TEST(UnattendedRun, NoCardFoundRunsNothing) {
    SimPcOptions no_card;
    no_card.card = false;
    RunPc pc(no_card);
    RunResult result;
    EXPECT_FALSE(run_unattended(setup_for(pc, samples(3)), result));
    EXPECT_TRUE(pc.card.log().empty());
    EXPECT_EQ(ioport, 0);
}

// Readings 11, 38 and 94 %RH; 2.25000, 2.50000 and 3.00000 V; samples spanning 128 after the
// second and 384 after the third.
TEST(UnattendedRun, VerdictOverEachKindOfLimitAndBound) {
    struct Case {
        const char* humidity;
        const char* voltage;
        std::optional<std::uint32_t> noise;
        const char* verdict;
    };
    // Both bounds are inclusive: 11:94 passes readings of exactly 11 and 94, and 12:94 fails the
    // one at 11. Noise is judged after each reading on the span so far, 0, then 128, then 384: a
    // limit of 127 is exceeded in two readings, 383 in one, and 384 in none. When several limits
    // are missed, the line names humidity, then voltage, then noise, parted by semicolons.
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt, "PASS"},
        {"0:100", nullptr, std::nullopt, "PASS"},
        {"11:94", nullptr, std::nullopt, "PASS"},
        {"12:94", nullptr, std::nullopt, "FAIL: 1 of 3 readings below 12 %RH"},
        {"11:93", nullptr, std::nullopt, "FAIL: 1 of 3 readings above 93 %RH"},
        {"12:93", nullptr, std::nullopt,
         "FAIL: 2 of 3 readings outside 12 to 93 %RH (1 above, 1 below)"},
        {":94", nullptr, std::nullopt, "PASS"},
        {":37.5", nullptr, std::nullopt, "FAIL: 2 of 3 readings above 37.5 %RH"},
        {"11:", nullptr, std::nullopt, "PASS"},
        {"38:", nullptr, std::nullopt, "FAIL: 1 of 3 readings below 38 %RH"},
        {nullptr, "2.25:3", std::nullopt, "PASS"},
        {nullptr, "2.25001:3", std::nullopt, "FAIL: 1 of 3 readings below 2.25001 V"},
        {nullptr, "2.25:2.99999", std::nullopt, "FAIL: 1 of 3 readings above 2.99999 V"},
        {nullptr, ":2.5", std::nullopt, "FAIL: 1 of 3 readings above 2.5 V"},
        {nullptr, "2.5:", std::nullopt, "FAIL: 1 of 3 readings below 2.5 V"},
        {nullptr, nullptr, 384, "PASS"},
        {nullptr, nullptr, 383, "FAIL: noise of 384 counts above 383 counts in 1 of 3 readings"},
        {nullptr, nullptr, 127, "FAIL: noise of 384 counts above 127 counts in 2 of 3 readings"},
        {":37", "3:", 0,
         "FAIL: 2 of 3 readings above 37 %RH; 2 of 3 readings below 3 V; noise of 384 counts "
         "above 0 counts in 2 of 3 readings"},
    };
    for (const Case& c : cases) {
        // Each case gets a PC of its own, so the queue of words, the log and the clock begin
        // afresh and one case can't disturb the next.
        RunPc pc;
        pc.card.queue_words({1152, 1280, 1536});
        RunOptions options = samples(3);
        // A null text leaves the optional limit unset, which is not the same as a limit with open
        // bounds: the parser refuses \":\" outright.
        if (c.humidity != nullptr) {
            options.limits.humidity = range(c.humidity);
        }
        if (c.voltage != nullptr) {
            options.limits.voltage = range(c.voltage);
        }
        options.limits.noise = c.noise;
        const RunResult result = run(pc, options);
        SCOPED_TRACE(c.verdict);
        EXPECT_EQ(verdict_line(result), c.verdict);
        // The verdict value and the printed line are checked against the same expectation, so the
        // two can't drift apart. The std::string makes this a comparison of text; two const char
        // pointers would be compared by address.
        EXPECT_EQ(result.verdict(),
                  std::string(c.verdict) == "PASS" ? Verdict::Pass : Verdict::Fail);
    }
}

// Whatever the limits, a reading no humidity sensor gives fails the run: sample 4095 (every
// bit set, what an undriven bus reads) is a card that does not answer. Samples 1097 and 1562
// are the first at 0 and at 100 %RH.
TEST(UnattendedRun, AReadingNoHumiditySensorGivesFailsEveryRun) {
    struct Case {
        std::vector<std::uint16_t> words;
        const char* humidity;  // the user's own limit, beside the sensor's
        const char* verdict;
    };
    // The sensor's bounds are inclusive too: 1097 and 1562 read 0 and 100 %RH and pass, while 1096
    // falls just below and 1567 just above. The remark about a card that does not answer comes
    // with sample 4095 and counts how often it was seen; three words of 0 fail without it. The
    // sensor's failure stands before the user's own limit, and a reading the sensor could give,
    // such as 38 against 40:60, fails the user's limit alone.
    const Case cases[] = {
        {{0xFFFF, 0xFFFF, 0xFFFF},
         nullptr,
         "FAIL: 3 of 3 readings above 100 %RH, which no humidity sensor gives: the card does not "
         "seem to answer (every reading is sample 4095, all bits set)"},
        {{0, 0, 0}, nullptr, "FAIL: 3 of 3 readings below 0 %RH, which no humidity sensor gives"},
        {{1097, 1562, 1280}, nullptr, "PASS"},
        {{1096, 1280, 1567},
         nullptr,
         "FAIL: 2 of 3 readings outside 0 to 100 %RH (1 above, 1 below), which no humidity "
         "sensor gives"},
        {{1280, 0xFFFF, 1096},
         nullptr,
         "FAIL: 2 of 3 readings outside 0 to 100 %RH (1 above, 1 below), which no humidity "
         "sensor gives: the card does not seem to answer (1 reading is sample 4095, all bits "
         "set)"},
        {{0xFFFF, 0xFFFF, 0xFFFF},
         "30:60",
         "FAIL: 3 of 3 readings above 100 %RH, which no humidity sensor gives: the card does not "
         "seem to answer (every reading is sample 4095, all bits set); 3 of 3 readings above 60 "
         "%RH"},
        {{1280, 1280, 1280}, "40:60", "FAIL: 3 of 3 readings below 40 %RH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        RunPc pc;
        pc.card.queue_words(c.words);
        RunOptions options = samples(3);
        if (c.humidity != nullptr) {
            options.limits.humidity = range(c.humidity);
        }
        const RunResult result = run(pc, options);
        EXPECT_EQ(verdict_line(result), c.verdict);
        EXPECT_EQ(result.verdict(),
                  std::string(c.verdict) == "PASS" ? Verdict::Pass : Verdict::Fail);
        // The JSON has its own lower-case spelling of the verdict, so it is checked apart from the
        // line a person reads.
        EXPECT_EQ(nlohmann::json::parse(json_summary(result))["verdict"],
                  std::string(c.verdict) == "PASS" ? "pass" : "fail");
    }
}

// The sensor's check is a measurement like the limits: in the JSON with its bounds, and in the
// JUnit report as its own case, its failure naming the value measured.
TEST(UnattendedRun, TheSensorsCheckIsReportedAsAMeasurement) {
    // Both words read as sample 4095, which is 649 %RH: the sensor's range and the user's range
    // fail on the same value, while two equal samples span 0 counts and pass the noise limit of 8.
    RunPc pc;
    pc.card.queue_words({0xFFFF, 0xFFFF});
    RunOptions options = samples(2);
    options.limits.humidity = range("30:60");
    options.limits.warn_humidity = range("35:55");
    options.limits.noise = 8;
    RunResult result = run(pc, options);
    const auto json = nlohmann::json::parse(json_summary(result));
    EXPECT_EQ(json["measurements"], nlohmann::json::parse(R"([
        {"name": "sensor", "value": 649.0, "low": 0.0, "high": 100.0, "warn_low": null,
         "warn_high": null, "unit": "%RH", "outcome": "fail"},
        {"name": "humidity", "value": 649.0, "low": 30.0, "high": 60.0, "warn_low": 35.0,
         "warn_high": 55.0, "unit": "%RH", "outcome": "fail"},
        {"name": "noise", "value": 0.0, "low": null, "high": 8.0, "warn_low": null,
         "warn_high": null, "unit": "counts", "outcome": "pass"}])"));
    // The sensor's failure comes first in the list, in the same order as the measurements and the
    // verdict line.
    EXPECT_EQ(json["failures"][0]["limit"], "sensor");
    const std::string xml = junit_report(result);
    // The four cases are the readings, the sensor, humidity and noise. The sensor and humidity
    // fail; the readings case does not, because the run itself was completed.
    EXPECT_NE(xml.find("tests=\"4\" failures=\"2\""), std::string::npos) << xml;
    // Here the message also names the worst reading, \"the highest 649\", which the verdict line
    // leaves out. The sensor case appears in the report although no option asks for it.
    EXPECT_NE(xml.find("<testcase name=\"sensor\" classname=\"adda_test 0000:01:04.0.loopback\" "
                       "time=\"0.000\">\n    <failure type=\"sensor\" message=\"2 of 2 readings "
                       "above 100 %RH, the highest 649, which no humidity sensor gives: the card "
                       "does not seem to answer (every reading is sample 4095, all bits set)\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure type=\"humidity\" message=\"2 of 2 readings above 60 %RH, the "
                       "highest 649\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<property name=\"version\" value=\"1.1.0\"/>"), std::string::npos) << xml;

    // Within every bound, the worst case is the reading with the least room to its bound.
    RunPc steady;
    steady.card.queue_words({1280, 1284, 1288});  // 38, 39 and 40 %RH
    const RunResult within = run(steady, options);
    const auto measured = nlohmann::json::parse(json_summary(within))["measurements"];
    EXPECT_EQ(measured[0]["value"], 38.0) << "38 from 0 is less room than 40 from 100";
    EXPECT_EQ(measured[1]["value"], 38.0) << "8 above 30, 20 below 60";
    EXPECT_EQ(measured[1]["outcome"], "pass");
    // The noise measurement is the span of the samples, 1284 - 1280 = 4 counts, and it lies below
    // the limit of 8. The third queued word is never read, since the options ask for two samples.
    EXPECT_EQ(measured[2]["value"], 4.0) << "two readings, 1280 and 1284";
    // A run cut short checked nothing it did not miss.
    RunResult cut = within;
    // Setting a signal is enough to make the run incomplete, even though both planned readings are
    // in the tally. A limit not missed so far then says \"not checked\" and not \"pass\", as a
    // later reading might still have missed it.
    cut.signal = SIGTERM;
    const auto cut_json = nlohmann::json::parse(json_summary(cut))["measurements"];
    EXPECT_EQ(cut_json[0]["outcome"], "not checked");
    // Nor did a record with no reading.
    RunResult empty;
    // With no reading there is no worst value, so the value is null, not 0, which would look like
    // a real reading of 0 %RH. The sensor's entry is there even though this result has no limits.
    empty.record = "empty.csv";
    const auto empty_json = nlohmann::json::parse(json_summary(empty))["measurements"];
    EXPECT_EQ(empty_json[0]["outcome"], "not checked");
    EXPECT_TRUE(empty_json[0]["value"].is_null());
}

// The value line shows sample 1288 (2.515625 V) as 2.51562: the limit sees what the line shows.
TEST(UnattendedRun, AVoltageLimitSeesTheFiveDecimalsTheValueLineShows) {
    struct Case {
        const char* voltage;
        const char* verdict;
    };
    // 2.515625 lies exactly halfway between two texts of five decimals and is exact in binary, so
    // printing rounds it to the even digit, 2.51562. The limit is held against that rounded value:
    // a high bound of 2.51562 passes although the unrounded voltage is above it, and a low bound
    // of 2.515625 fails although the unrounded voltage equals it.
    const Case cases[] = {{":2.51562", "PASS"},
                          {"2.51562:2.51562", "PASS"},
                          {"2.515625:", "FAIL: 1 of 1 readings below 2.515625 V"},
                          {"2.51563:", "FAIL: 1 of 1 readings below 2.51563 V"}};
    for (const Case& c : cases) {
        RunPc pc;
        pc.card.answer_word(1288);
        RunOptions options = samples(1);
        options.limits.voltage = range(c.voltage);
        EXPECT_EQ(verdict_line(run(pc, options)), c.verdict) << c.voltage;
    }
}

// The three samples are evenly spaced so that the figures can be worked out by hand. The
// deviations are -4, 0 and 4, their squares add up to 32, and 32 over n - 1 = 2 is 16, so the
// standard deviation is 4. At 512 counts to the volt that is 0.0078125 V, exact in binary.
TEST(UnattendedRun, FiguresOfReadingsWhoseValuesAreKnownExactly) {
    // The summary prints the start in local time, so the zone is fixed before the text is made;
    // otherwise the expected line would depend on the machine that runs the test.
    const TimeZone utc("UTC0");
    RunPc pc;
    // 1280, 1284, 1288: 2.5, 2.5078125, 2.515625 V; 38, 39, 40 %RH.
    pc.card.queue_words({1280, 1284, 1288});
    const RunResult result = run(pc, samples(3));
    const RunTally& t = result.tally;
    EXPECT_EQ(t.sample().min(), 1280);
    EXPECT_EQ(t.sample().max(), 1288);
    EXPECT_DOUBLE_EQ(t.sample().mean(), 1284);
    EXPECT_DOUBLE_EQ(t.sample().stddev(), 4);
    EXPECT_EQ(t.sample().peak_to_peak(), 8);
    EXPECT_DOUBLE_EQ(t.voltage().mean(), 2.5078125);
    EXPECT_DOUBLE_EQ(t.voltage().stddev(), 0.0078125);
    EXPECT_DOUBLE_EQ(t.voltage().peak_to_peak(), 0.015625);
    EXPECT_DOUBLE_EQ(t.humidity().mean(), 39);
    EXPECT_DOUBLE_EQ(t.humidity().stddev(), 1);
    // The whole text is compared, column widths included, so a change of layout shows up here. The
    // exact halves 2.515625 and 0.015625 are printed as 2.51562 and 0.01562, by the same rounding
    // to the even digit as in the value line.
    EXPECT_EQ(human_summary(result),
              "card      0000:01:04.0  I/O base E000  IRQ 11\n"
              "started   2026-12-23 21:05:03 UTC (2026-12-23T21:05:03.123Z)\n"
              "readings  3 of 3\n"
              "limits    no limits\n"
              "                      min         max        mean      stddev  peak-to-peak\n"
              "sample               1280        1288    1284.000       4.000             8\n"
              "voltage (V)       2.50000     2.51562     2.50781     0.00781       0.01562\n"
              "humidity (%RH)         38          40      39.000       1.000             2\n"
              "PASS\n");
}

// The summary says when the run began, in the local time a person at the bench reads, and in
// UTC beside it.
TEST(UnattendedRun, TheSummaryHasTheStartInLocalTimeAndUtc) {
    struct Case {
        const char* tz;
        const char* started;
    };
    // The sign in a POSIX zone is the reverse of the usual one: CET-1 is an hour ahead of UTC and
    // EST5 five hours behind. The last zone has daylight time from the last Sunday of September to
    // the first Sunday of April, so in December it is 13 hours ahead and 21:05 becomes 10:05 on
    // the next day.
    const Case cases[] = {
        {"UTC0", "started   2026-12-23 21:05:03 UTC (2026-12-23T21:05:03.123Z)"},
        {"CET-1", "started   2026-12-23 22:05:03 CET (2026-12-23T21:05:03.123Z)"},
        {"EST5", "started   2026-12-23 16:05:03 EST (2026-12-23T21:05:03.123Z)"},
        {"NZST-12NZDT,M9.5.0,M4.1.0/3",
         "started   2026-12-24 10:05:03 NZDT (2026-12-23T21:05:03.123Z)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        // The zone object has to live until human_summary has made its text, and its destructor
        // puts the old zone back before the next case begins.
        const TimeZone zone(c.tz);
        RunPc pc;
        pc.card.answer_word(1280);
        const std::string summary = human_summary(run(pc, samples(1)));
        // The start is on the second line of the summary, so the text is cut from just after the
        // first newline up to the next one.
        const auto line = summary.find('\n') + 1;
        EXPECT_EQ(summary.substr(line, summary.find('\n', line) - line), c.started);
    }
    // A record without readings has no start to show, so a dash stands in its place, and the count
    // is given without a planned number, as \"0\" and not \"0 of\" something.
    RunResult empty;
    empty.record = "empty.csv";
    EXPECT_NE(human_summary(empty).find("record    empty.csv\nstarted   -\nreadings  0\n"),
              std::string::npos)
        << human_summary(empty);
}

// With one reading the divisor n - 1 is 0. The figure has to be a plain 0.0; a NaN from 0/0 would
// fail these comparisons, since NaN equals nothing.
TEST(UnattendedRun, OneReadingHasAStandardDeviationOfZero) {
    RunPc pc;
    pc.card.answer_word(1280);
    const RunResult result = run(pc, samples(1));
    EXPECT_EQ(result.tally.sample().stddev(), 0.0);
    EXPECT_EQ(result.tally.voltage().stddev(), 0.0);
}

// Streamed figures against an exact calculation: integer sums give the mean and the variance
// as exact fractions.
TEST(RunningStatistics, MeanAndStandardDeviationMatchAnExactCalculation) {
    // The fixed seed gives the same samples on every run with one standard library, so a failure
    // can be repeated. Values near 3000 with a spread of 40 are a hard case for a streamed
    // variance: a small difference has to come out of large sums without losing its digits.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-40, 40);
    RunningStatistics streamed;
    long long sum = 0;
    long long squares = 0;
    const long long n = 200000;
    for (long long i = 0; i < n; ++i) {
        const int sample = 3000 + noise(random);
        streamed.add(sample);
        sum += sample;
        squares += static_cast<long long>(sample) * sample;
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    // (n * sum(x^2) - sum(x)^2) / (n (n - 1)), the numerator exact in 64 bits.
    const long long numerator = n * squares - sum * sum;
    // The integers can't overflow: a sample is at most 3040, so its square is below 9.25 million,
    // the sum of 200000 squares below 1.9e12, and n times that below 3.8e17, far under the 9.2e18
    // a signed 64-bit number holds. Rounding therefore begins only with this division.
    const double variance =
        static_cast<double>(numerator) / (static_cast<double>(n) * static_cast<double>(n - 1));
    // The tolerance is relative, one part in 1e9 of the exact figure, so it is equally strict for
    // the mean near 3000 and for the much smaller standard deviation.
    EXPECT_NEAR(streamed.mean(), mean, 1e-9 * mean);
    EXPECT_NEAR(streamed.stddev(), std::sqrt(variance), 1e-9 * std::sqrt(variance));
}

TEST(UnattendedRun, AStopCutsTheRunShortAfterThePassUnderWay) {
    RunPc pc;
    pc.card.answer_word(1280);
    RunSetup setup = setup_for(pc, samples(25));
    // The stop is tied to the card's log, not to a time. A pass makes five accesses, so the tenth
    // is the read of the second pass; from then on the function reports SIGINT, and the run ends
    // with two readings out of the 25 planned.
    setup.stop_signal = [&] { return pc.card.log().size() >= 10 ? SIGINT : 0; };
    RunResult result;
    ASSERT_TRUE(run_unattended(setup, result));
    EXPECT_EQ(result.tally.readings(), 2u);
    EXPECT_FALSE(result.complete());
    EXPECT_EQ(result.verdict(), Verdict::Incomplete);
    EXPECT_EQ(verdict_line(result), "INCOMPLETE: ended by SIGINT after 2 readings");
    const auto json = nlohmann::json::parse(json_summary(result));
    EXPECT_EQ(json["complete"], false);
    EXPECT_EQ(json["verdict"], "incomplete");
    EXPECT_EQ(json["readings"], 2);
}

TEST(UnattendedRun, TheJsonSummaryHasExactlyItsKeys) {
    RunPc pc;
    pc.card.queue_words({1152, 1280, 1536});
    RunOptions options = samples(3);
    options.limits.humidity = range(":37");
    options.limits.noise = 1000;
    const RunResult result = run(pc, options);
    const std::string text = json_summary(result);
    // The first newline in the text is also its last character, so the summary is one line and a
    // script can read it line by line.
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    auto json = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    // The parsed object hands out its keys sorted by name, so the list below is alphabetical and
    // says nothing of their order in the text. Keys without a value, such as serial here, still
    // have to be present: a new or missing key fails the test.
    for (const auto& [key, value] : json.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(
        keys,
        (std::vector<std::string>{
            "card",     "command", "complete",    "ended",   "error",    "failures",     "host",
            "humidity", "limits",  "limits_name", "lot",     "marginal", "measurements", "operator",
            "part",     "program", "readings",    "sample",  "serial",   "simulated",    "started",
            "station",  "verdict", "version",     "voltage", "waited_s"}));
    EXPECT_EQ(json["program"], "adda_test_sim");
    EXPECT_EQ(json["version"], "1.1.0");
    EXPECT_EQ(json["card"],
              nlohmann::json::parse(R"({"slot": "0000:01:04.0", "io_base": "E000", "irq": 11})"));
    EXPECT_EQ(json["started"], "2026-12-23T21:05:03.123Z");
    // The end equals the start because setup_for gives a wall clock that stands still.
    EXPECT_EQ(json["ended"], "2026-12-23T21:05:03.123Z");
    EXPECT_EQ(json["waited_s"], 0);
    EXPECT_EQ(json["readings"], 3);
    EXPECT_EQ(json["complete"], true);
    // Deviations from the mean 3968/3 squared and summed: 229376/3; over n - 1 = 2.
    const double stddev = std::sqrt(114688.0 / 3.0);
    EXPECT_NEAR(json["sample"]["stddev"].get<double>(), stddev, 1e-12 * stddev);
    // The standard deviation was checked above within a tolerance. It is taken out so that the
    // remaining figures can be compared exactly with a literal, which also shows that the object
    // has no further keys.
    json["sample"].erase("stddev");
    EXPECT_EQ(json["sample"], nlohmann::json::parse(R"({"min": 1152.0, "max": 1536.0,
        "mean": 1322.6666666666667, "peak_to_peak": 384.0})"));
    EXPECT_EQ(json["humidity"]["min"], 11.0);
    EXPECT_EQ(json["voltage"]["max"], 3.0);
    // A range is written as a pair with null for an open bound, and as null when the limit was not
    // given; noise is a single number. The noise limit of 1000 is above the span of 384, so only
    // humidity appears among the failures below.
    EXPECT_EQ(json["limits"],
              nlohmann::json::parse(R"({"humidity": [null, 37.0], "voltage": null, "noise": 1000,
            "warn_humidity": null, "warn_voltage": null, "warn_noise": null, "set": null})"));
    EXPECT_EQ(json["marginal"], nlohmann::json::array());
    EXPECT_EQ(json["failures"], nlohmann::json::parse(R"([{"limit": "humidity", "readings": 2,
        "message": "2 of 3 readings above 37 %RH"}])"));
    EXPECT_EQ(json["verdict"], "fail");
}

// The four cases are the readings, the sensor, humidity and voltage. Readings of 38 and 94 %RH
// miss the bound of 37, so one case fails, and the two readings that miss it count as one failure,
// not two.
TEST(UnattendedRun, TheJunitReportHasACaseForTheReadingsAndEachLimit) {
    RunPc pc;
    pc.card.queue_words({1152, 1280, 1536});
    RunOptions options = samples(3);
    options.limits.humidity = range(":37");
    options.limits.voltage = range("2:5");
    RunResult result = run(pc, options);
    result.host = "bench-3";
    const std::string xml = junit_report(result);
    EXPECT_NE(xml.find("<testsuite name=\"adda_test 0000:01:04.0\" "
                       "timestamp=\"2026-12-23T21:05:03\" hostname=\"bench-3\" tests=\"4\" "
                       "failures=\"1\" errors=\"0\" skipped=\"0\" time=\"0.603\">"),
              std::string::npos)
        << xml;
    // The readings take the run's time; each limit is checked as they come, in no time of its
    // own.
    EXPECT_NE(xml.find("<testcase name=\"readings\" classname=\"adda_test 0000:01:04.0.loopback\" "
                       "time=\"0.603\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"humidity\" classname=\"adda_test 0000:01:04.0.loopback\" "
                       "time=\"0.000\">\n    <failure type=\"humidity\" message=\"2 of 3 "
                       "readings above 37 %RH, the highest 94\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"voltage\" classname=\"adda_test 0000:01:04.0.loopback\" "
                       "time=\"0.000\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<property name=\"limit.humidity\" value=\":37\"/>"), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"host\" value=\"bench-3\"/>"), std::string::npos);
    EXPECT_EQ(xml.find("<property name=\"serial\""), std::string::npos) << "no serial given";
    // Properties, then test cases, then system-out, then system-err is the order the usual JUnit
    // schema prescribes, and strict readers refuse another. Comparing positions in the text is
    // enough to hold it.
    EXPECT_LT(xml.find("<properties>"), xml.find("<testcase"));
    EXPECT_LT(xml.rfind("</testcase>"), xml.find("<system-out>"));
    EXPECT_LT(xml.find("<system-out>"), xml.find("<system-err/>"));
}

TEST(UnattendedRun, TheSerialNamesTheSuiteTheCasesAndTheSummary) {
    RunPc pc;
    pc.card.answer_word(1280);
    RunOptions options = samples(1);
    // A serial with a space and the characters <, & and > shows where escaping belongs: the XML
    // has to escape them in attributes, while the summary and the JSON give the serial as it was
    // typed.
    options.serial = "SN 0042<&>";
    RunResult result = run(pc, options);
    result.report_program = "adda_test_sim";
    const std::string xml = junit_report(result);
    EXPECT_NE(xml.find("<testsuite name=\"adda_test_sim 0000:01:04.0 SN 0042&lt;&amp;&gt;\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("classname=\"adda_test_sim 0000:01:04.0 SN 0042&lt;&amp;&gt;.loopback\""),
              std::string::npos);
    EXPECT_NE(xml.find("<property name=\"serial\" value=\"SN 0042&lt;&amp;&gt;\"/>"),
              std::string::npos);
    EXPECT_EQ(human_summary(result).substr(0, human_summary(result).find('\n')),
              "card      0000:01:04.0  I/O base E000  IRQ 11  serial SN 0042<&>");
    result.command = {"adda_test_sim", "--samples", "1"};
    result.host = "bench-3";
    const auto json = nlohmann::json::parse(json_summary(result));
    EXPECT_EQ(json["serial"], "SN 0042<&>");
    EXPECT_EQ(json["host"], "bench-3");
    EXPECT_EQ(json["command"], nlohmann::json::parse(R"(["adda_test_sim", "--samples", "1"])"));
    EXPECT_TRUE(json["error"].is_null());
    // No serial is an empty string inside the program but null in the JSON, so a reader can tell a
    // unit without a serial from one whose serial is a text.
    result.serial.clear();
    EXPECT_TRUE(nlohmann::json::parse(json_summary(result))["serial"].is_null());
}

// A line PC has both programs: the simulator's readings are marked in every result, so that a
// script that called the wrong one records no PASS for a card.
TEST(UnattendedRun, TheSimulatorsResultsSaySoAndACardsDoNot) {
    RunPc pc;
    pc.card.answer_word(1280);
    RunResult result = run(pc, samples(1));
    // One run is labelled both ways, with the same readings, so any difference in the reports
    // comes from the flag and the program's name alone. Each mark is checked in both directions:
    // present for the simulator and absent for a card.
    for (const bool simulated : {true, false}) {
        SCOPED_TRACE(simulated ? "simulated" : "a card");
        result.simulated = simulated;
        result.report_program = simulated ? "adda_test_sim" : "adda_test";
        const std::string summary = human_summary(result);
        EXPECT_EQ(summary.substr(0, summary.find('\n')),
                  std::string("card      0000:01:04.0  I/O base E000  IRQ 11") +
                      (simulated ? "  (simulated)" : ""));
        EXPECT_EQ(nlohmann::json::parse(json_summary(result))["simulated"], simulated);
        const std::string xml = junit_report(result);
        EXPECT_NE(xml.find(std::string("<testsuite name=\"") +
                           (simulated ? "adda_test_sim" : "adda_test") + " 0000:01:04.0\""),
                  std::string::npos)
            << xml;
        EXPECT_NE(xml.find(std::string("<property name=\"simulated\" value=\"") +
                           (simulated ? "true" : "false") + "\"/>"),
                  std::string::npos)
            << xml;
        const std::string page = run_page(result, RunChart(), PageFacts{});
        EXPECT_EQ(page.find("(simulated card 0000:01:04.0)</title>") != std::string::npos,
                  simulated);
        EXPECT_EQ(page.find("<td>0000:01:04.0 (simulated)</td>") != std::string::npos, simulated);
    }
}

// What the readings case and each limit case say for every way a run can end: a limit that was
// not checked over a whole run is never passed.
TEST(UnattendedRun, TheReportSaysHowTheRunEnded) {
    struct Case {
        const char* end;
        const char* readings;  // the readings case's inner element
        const char* humidity;  // a limit missed in the readings there were
        const char* noise;     // a limit not missed
        const char* verdict;
    };
    // A missed limit stays a failure however the run ended, since one bad reading is enough to
    // prove it. A limit that was not missed passes only in the complete run; otherwise it is
    // reported as skipped, with the reason. An empty verdict means the JSON is not looked at for
    // that case.
    const Case cases[] = {
        {"complete", "", "<failure", "", "fail"},
        {"started", "<error type=\"error\" message=\"the run did not finish\"/>", "",
         "<skipped message=\"not checked over the whole run: the run did not finish\"/>", ""},
        {"error",
         "<error type=\"error\" message=\"adda_test: the card is gone: read of I/O port E000h "
         "failed\"/>",
         "<failure",
         "<skipped message=\"not checked over the whole run: adda_test: the card is gone: read "
         "of I/O port E000h failed\"/>",
         "error"},
        {"signal",
         "<error type=\"incomplete\" message=\"INCOMPLETE: ended by SIGTERM after 2 readings; so "
         "far 1 of 2 readings above 50 %RH\"/>",
         "<failure",
         "<skipped message=\"not checked over the whole run: ended by SIGTERM after 2 "
         "readings\"/>",
         "incomplete"},
        {"no card",
         "<error type=\"no card\" message=\"PCI-12 bit AD/DA Test Program: Can not "
         "find card!\"/>",
         "<skipped message=\"not checked: no card was found\"/>",
         "<skipped message=\"not checked: no card was found\"/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string end = c.end;
        RunPc pc;
        pc.card.queue_words({1152, 1536});  // 11 and 94 %RH
        RunOptions options = samples(2);
        options.limits.humidity = range(":50");
        options.limits.noise = 1000;
        RunResult result;
        // This run needs a PC without a card, so a second one is built and installed over the
        // first. The result then goes through the same checks as the others.
        if (end == "no card") {
            SimPcOptions none;
            none.card = false;
            RunPc empty(none);
            EXPECT_FALSE(run_unattended(setup_for(empty, options), result));
        } else if (end == "started") {
            // Probing finds the card and fills in its details but takes no reading. With the error
            // text set by hand, the result is that of a run which began and has not reported its
            // end.
            ASSERT_TRUE(probe_card(setup_for(pc, options), result));
            result.error = kRunNotFinished;
        } else {
            result = run(pc, options);
            if (end == "error") {
                // The error is laid over a run that took both its readings. It outranks them: the
                // verdict is \"error\" although a humidity limit was missed as well.
                result.error = "adda_test: the card is gone: read of I/O port E000h failed";
            } else if (end == "signal") {
                result.signal = SIGTERM;
            }
        }
        const std::string xml = junit_report(result);
        // Returns what stands inside a named test case: nothing when its tag closes itself with a
        // slash, otherwise the first element up to the end of its line. It relies on the report
        // putting that element on one line and on no bare > inside the opening tag.
        const auto inner = [&](const char* name) {
            const std::string open = "<testcase name=\"" + std::string(name) + "\"";
            const auto at = xml.find(open);
            EXPECT_NE(at, std::string::npos) << name << xml;
            const auto tag_end = xml.find('>', at);
            if (xml[tag_end - 1] == '/') {
                return std::string();
            }
            const auto body = xml.find('<', tag_end);
            return xml.substr(body, xml.find('\n', body) - body);
        };
        EXPECT_EQ(inner("readings"), c.readings) << xml;
        // Humidity is compared only over the length of the expected text, so \"<failure\" accepts
        // any message after it, and an empty expectation accepts any content. The readings and
        // noise cases are compared whole.
        EXPECT_EQ(inner("humidity").substr(0, std::string(c.humidity).size()), c.humidity) << xml;
        EXPECT_EQ(inner("noise"), c.noise) << xml;
        const bool whole = end == "complete";
        // Each end but the complete one counts as one error of the suite, the stop by a signal and
        // the missing card included, so a tool that reads just the totals does not take a broken
        // run for a good one.
        EXPECT_EQ(
            xml.find("errors=\"" + std::string(whole ? "0" : "1") + "\"") != std::string::npos,
            true)
            << xml;
        if (*c.verdict != '\0') {
            const auto json = nlohmann::json::parse(json_summary(result));
            EXPECT_EQ(json["verdict"], c.verdict);
            EXPECT_EQ(json["complete"], whole);
            if (end == "error") {
                EXPECT_EQ(json["error"], result.error);
                // The last \"ERROR\" in the summary has to begin its final line, with nothing
                // after the message but the newline.
                EXPECT_EQ(human_summary(result).substr(human_summary(result).rfind("ERROR")),
                          "ERROR: " + result.error + "\n");
            } else {
                // A stop by a signal is told by the verdict and by \"complete\"; the error key is
                // kept for a run that broke.
                EXPECT_TRUE(json["error"].is_null());
            }
        }
    }
}

// With a planned count the line shows the place in that count; with a planned time it shows what
// is left of it. 20.4 s of 60 s leaves 39.6 s, shown as 40. The tally still holds one reading in
// the second call, hence \"reading 1\" again.
TEST(UnattendedRun, TheProgressLineSaysWhatIsDoneAndWhatIsLeft) {
    RunResult result;
    result.planned_samples = 25;
    result.tally.add(RunReading{2048, 4.0, 205});
    EXPECT_EQ(progress_text(result, RunReading{2048, 4.0, 205}, 201000),
              "reading 1 of 25: 4.00000 V  205 %RH");
    // The count has to be cleared before the time is set, as a run is planned by one or the other.
    result.planned_samples.reset();
    result.planned_s = 60;
    EXPECT_EQ(progress_text(result, RunReading{8, 0.015625, -237}, 20400000),
              "reading 1, 40 s left: 0.01562 V  -237 %RH");
}

TEST(RunOptions, BadValuesAreNamedInOneLine) {
    struct Case {
        const char* option;
        const char* value;
        const char* error;
    };
    // The values sit at the edges of each rule: 168h is 604800 s, so 604800.5, 604801s, 10081m
    // (604860 s) and 168.1h are all just too long. Forms that a general number parser would take,
    // such as 1e3 and inf, are refused. In the messages an unprintable byte is shown as \\x and
    // two hex digits, and a serial of 65 characters is cut after 64 with dots behind it.
    const Case cases[] = {
        {"--samples", "0", "--samples: '0' is not a count from 1 to 1000000"},
        {"--samples", "1000001", "--samples: '1000001' is not a count from 1 to 1000000"},
        {"--samples", "ten", "--samples: 'ten' is not a count from 1 to 1000000"},
        {"--samples", "-3", "--samples: '-3' is not a count from 1 to 1000000"},
        {"--samples", "", "--samples: '' is not a count from 1 to 1000000"},
        {"--duration", "0",
         "--duration: '0'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "604800.5",
         "--duration: '604800.5'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "1e3",
         "--duration: '1e3'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "inf",
         "--duration: 'inf'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "0h",
         "--duration: '0h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "168.1h",
         "--duration: '168.1h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "10081m",
         "--duration: '10081m'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "604801s",
         "--duration: '604801s'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "8d",
         "--duration: '8d'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "8H",
         "--duration: '8H'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "h",
         "--duration: 'h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "8hs",
         "--duration: '8hs'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "8 h",
         "--duration: '8 h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "-1h",
         "--duration: '-1h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "1.5.h",
         "--duration: '1.5.h'"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--duration", "",
         "--duration: ''"
         " is not a time above 0 and at most 168h: seconds, or a number with s, m or h"},
        {"--expect-humidity", "60:30",
         "--expect-humidity: '60:30' has its low bound above its high bound"},
        {"--expect-humidity", "30",
         "--expect-humidity: '30' is not a range LO:HI (either bound may be left out: :HI, LO:)"},
        {"--expect-humidity", ":", "--expect-humidity: ':' gives neither bound"},
        {"--expect-voltage", "a:3", "--expect-voltage: 'a:3' has a low bound that is not a number"},
        {"--expect-voltage", "1:3x",
         "--expect-voltage: '1:3x' has a high bound that is not a number"},
        {"--expect-noise", "-1", "--expect-noise: '-1' is not a number of counts (0 or more)"},
        {"--expect-noise", "many", "--expect-noise: 'many' is not a number of counts (0 or more)"},
        {"--serial", "", "--serial: '' is not 1 to 64 printable characters"},
        {"--serial", " ", "--serial: ' ' is only spaces: give the unit's serial"},
        {"--serial", "   ", "--serial: '   ' is only spaces: give the unit's serial"},
        {"--serial", "SN\t1", "--serial: 'SN\\x091' is not 1 to 64 printable characters"},
        {"--serial", "SN\xc3\xa9", "--serial: 'SN\\xc3\\xa9' is not 1 to 64 printable characters"},
        {"--serial", "0123456789012345678901234567890123456789012345678901234567890123X",
         "--serial: '0123456789012345678901234567890123456789012345678901234567890123'... is not 1 "
         "to 64 printable characters"},
        {"--wait", "-1", "--wait: '-1' is not a number of seconds from 0 to 86400"},
        {"--wait", "86400.5", "--wait: '86400.5' is not a number of seconds from 0 to 86400"},
        {"--wait", "1m", "--wait: '1m' is not a number of seconds from 0 to 86400"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        RangeLimit limit;
        std::string error;
        const std::string option = c.option;
        // Options with a parser of their own are picked by name; what is left, the humidity and
        // voltage ranges, shares parse_range_limit, which is given the option's name because its
        // message has to begin with it.
        bool taken = false;
        if (option == "--samples") {
            taken = parse_run_samples(c.value, options, error);
        } else if (option == "--duration") {
            taken = parse_run_duration(c.value, options, error);
        } else if (option == "--expect-noise") {
            taken = parse_noise_limit(c.value, options.limits, error);
        } else if (option == "--serial") {
            taken = parse_run_serial(c.value, options, error);
        } else if (option == "--wait") {
            taken = parse_card_wait(c.value, options, error);
        } else {
            taken = parse_range_limit(c.option, c.value, limit, error);
        }
        EXPECT_FALSE(taken) << c.option << " " << c.value;
        EXPECT_EQ(error, c.error);
    }
}

TEST(RunOptions, GoodValues) {
    RunOptions options;
    std::string error;
    ASSERT_TRUE(parse_run_samples("1000000", options, error));
    EXPECT_EQ(options.samples, 1000000u);
    ASSERT_TRUE(parse_run_duration("0.5", options, error));
    EXPECT_EQ(options.duration_s, 0.5);
    ASSERT_TRUE(parse_run_duration("604800", options, error));
    // With a unit: seconds, minutes, hours.
    const std::pair<const char*, double> durations[] = {
        {"90s", 90.0},  {"15m", 900.0},     {"8h", 28800.0},      {"1.5h", 5400.0},
        {"0.5m", 30.0}, {"168h", 604800.0}, {"10080m", 604800.0}, {"604800s", 604800.0},
    };
    // The results are compared exactly, which works because the fractions used, 0.5 and 1.5, are
    // exact in binary. The three spellings of 604800 s show that the upper bound is allowed in
    // each unit.
    for (const auto& [text, seconds] : durations) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(parse_run_duration(text, options, error)) << error;
        EXPECT_EQ(options.duration_s, seconds);
    }
    // Zero is a real noise limit, allowing no span at all, and must be stored as 0, not left unset
    // as if no limit had been given.
    ASSERT_TRUE(parse_noise_limit("0", options.limits, error));
    EXPECT_EQ(options.limits.noise, 0u);
    const RangeLimit open_low = range(":60");
    EXPECT_FALSE(open_low.lo);
    EXPECT_EQ(open_low.hi, 60.0);
    const RangeLimit open_high = range("-2.5:");
    EXPECT_EQ(open_high.lo, -2.5);
    EXPECT_FALSE(open_high.hi);
    // 64 characters is the longest serial allowed, and the tilde is the last printable character
    // of ASCII, so both bounds are tried at once.
    ASSERT_TRUE(parse_run_serial(std::string(64, '~'), options, error));
    ASSERT_TRUE(parse_run_serial("SN 42-a/b", options, error));
    EXPECT_EQ(options.serial, "SN 42-a/b");
    // A wait of 0 is allowed, unlike a duration of 0: it means not waiting at all, while a run of
    // no length makes no sense.
    ASSERT_TRUE(parse_card_wait("0", options, error));
    EXPECT_EQ(options.wait_s, 0.0);
    ASSERT_TRUE(parse_card_wait("86400", options, error));
    // Equal bounds are a valid range of one value; only a low bound above the high one is refused.
    const RangeLimit point = range("30:30");
    EXPECT_EQ(point.lo, 30.0);
    EXPECT_EQ(point.hi, 30.0);
}

// Each parser sees just its own option, so conflicts between options are left to
// check_run_options. Two ways to end a run exclude each other, and a limit needs a run or a record
// to judge. No options at all pass, as they ask for no unattended run.
TEST(RunOptions, TheyFitTogetherOrAreNamed) {
    RunOptions both;
    both.samples = 3;
    both.duration_s = 1;
    std::string error;
    EXPECT_FALSE(check_run_options(both, error));
    EXPECT_EQ(error, "give only one of --samples and --duration");
    RunOptions lonely;
    lonely.limits.noise = 3;
    EXPECT_FALSE(check_run_options(lonely, error));
    EXPECT_EQ(error,
              "--expect-noise belongs to an unattended run: give --samples, --duration or "
              "--from-record");
    EXPECT_TRUE(check_run_options(RunOptions{}, error));
    EXPECT_TRUE(check_run_options(samples(1), error));
}

}  // namespace adda
