// SPDX-License-Identifier: GPL-2.0-or-later
// The report page as text (the browser test looks at what it draws), and the record read back
// for a page and a summary without a card.
#include "unattended/run_page.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "formats/printable.h"
#include "host/csv_reading_log.h"
#include "programs/record_run.h"
#include "services/exit_status.h"
#include "tests/support/recording_host_calls.h"
#include "tests/support/temp_dir.h"
#include "unattended/run_outcome.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The first match of pattern in text (its groups), or an empty match.
std::smatch match(const std::string& text, const char* pattern) {
    // The groups are iterators into text, so the caller must pass a string that outlives the
    // result, not a temporary.
    std::smatch found;
    std::regex_search(text, found, std::regex(pattern));
    return found;
}

// A text that does not parse fails the test but still returns a limit, so the caller runs on.
// Either side of the colon may be left out, as in "46:".
RangeLimit range(const char* text) {
    RangeLimit parsed;
    std::string error;
    EXPECT_TRUE(parse_range_limit("--range", text, parsed, error)) << error;
    return parsed;
}

}  // namespace

// Of the six humidities 61 and 70 lie above the limit and 29 below it, which makes 3 of 6. The 56
// is only outside the warning band, so it must get no mark as a reading outside the limit.
TEST(RunPage, SelfContainedWithTheVerdictTheBandsAndOneMarkPerReadingOutside) {
    RunLimits limits;
    limits.humidity = range("30:60");
    limits.warn_humidity = range("35:55");
    RunResult result;
    result.program = "adda_test_sim";
    result.card = RunCard{"0000:01:04.0", 0xE000, 11};
    result.planned_samples = 6;
    result.tally = RunTally(limits);
    RunChart chart;
    int t = 0;
    // The tally and the chart are separate and must be fed the same readings, or the verdict and
    // the drawing would disagree. The chart also needs the time, 0.201 s a step, and the limits in
    // force.
    for (const std::int16_t humidity : {45, 61, 29, 70, 56, 40}) {
        const RunReading reading{2048, 4.0, humidity};
        result.tally.add(reading);
        chart.add(0.201 * t++, reading, result.tally.limits());
    }
    // The angle brackets are here to be escaped: put into the page as they are, they would read as
    // a tag.
    result.host = "bench-<3>";
    result.serial = "SN 7";
    const std::string page = run_page(result, chart, PageFacts{false});
    // rfind with position 0 looks at the very start only, so this means "begins with".
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // These are the ways a page would run a script or fetch something from elsewhere; finding none
    // means it can be read from the file alone.
    for (const char* outside : {"<script", "src=", "href=", "url(", "@import", "http:"}) {
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(page.find(">FAIL</span>"), std::string::npos);
    EXPECT_NE(page.find("FAIL: 3 of 6 readings outside 30 to 60 %RH (2 above, 1 below)"),
              std::string::npos);
    EXPECT_NE(page.find("<td>bench-&lt;3&gt;</td>"), std::string::npos) << "host, escaped";
    EXPECT_NE(page.find("<td>SN 7</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>6 of 6</td>"), std::string::npos);
    // Three readings outside the humidity limit, each its own mark; none in the voltage chart.
    const auto humidity = page.substr(page.find("id=\"humidity-chart\""));
    // This text runs from the chart's id to the end of the page, so the checks below cut it at the
    // first closing svg tag. Without the cut, marks of a later chart would be counted too.
    const auto voltage = page.substr(page.find("id=\"voltage-chart\""));
    EXPECT_EQ(count(humidity.substr(0, humidity.find("</svg>")), "<circle class=\"out\""), 3u);
    EXPECT_EQ(count(voltage.substr(0, voltage.find("</svg>")), "<circle class=\"out\""), 0u);
    // The upper bound is drawn as the region above it and the lower bound as the region below it,
    // each carrying its own value. The limit and the warning band are told apart by their class.
    for (const char* band : {"class=\"limit\" data-side=\"above\" data-value=\"60\"",
                             "class=\"limit\" data-side=\"below\" data-value=\"30\"",
                             "class=\"marginal\" data-side=\"above\" data-value=\"55\"",
                             "class=\"marginal\" data-side=\"below\" data-value=\"35\""}) {
        EXPECT_NE(humidity.find(band), std::string::npos) << band;
    }
}

// A name with a byte that is no UTF-8, or a control character, reads the same in the JSON
// summary, the JUnit report and the page, each of them valid UTF-8.
TEST(RunPage, ANameThatIsNoUTF8ReadsTheSameInEveryReport) {
    // Each case fills either the host or the record, and the empty record tells the checks which
    // of the two to look for. A byte that does not fit UTF-8 is shown as \x and its two hex
    // digits.
    const struct {
        const char* what;
        std::string host;
        std::string record;
        std::string command;
        std::string shown;  // of the host or the record
    } cases[] = {
        {"a Latin-1 host", "caf\xe9<1>", "", "--samples", "caf\\xe9<1>"},
        {"a host with controls", "bench\x01\x1b\xc2\x9b", "", "--samples",
         "bench\\x01\\x1b\\xc2\\x9b"},
        {"a record's name and an argument", "", "/tmp/r\xe9\xc3\xa9\x7f.csv",
         "/tmp/r\xe9\xc3\xa9\x7f.csv", "/tmp/r\\xe9\xc3\xa9\\x7f.csv"},
    };
    // In the third case \xe9 has no continuation byte after it and is written out, \xc3\xa9 is a
    // valid character and stays, and \x7f is a control character and is written out. In the
    // second, \xc2\x9b is valid UTF-8 but also a control character, so both its bytes are written
    // out.
    for (const auto& c : cases) {
        RunResult result;
        result.program = "adda_test_sim";
        result.report_program = "adda_test_sim";
        result.card = RunCard{"0000:01:04.0", 0xE000, 11};
        result.host = c.host;
        result.record = c.record;
        result.command = {"adda_test_sim", c.command};
        const RunReading reading{2048, 4.0, 45};
        result.tally.add(reading);
        RunChart chart;
        chart.add(0, reading, result.tally.limits());

        // The parser takes only valid UTF-8.
        const auto json = nlohmann::json::parse(json_summary(result));
        EXPECT_EQ(json[c.record.empty() ? "host" : "record"], c.shown) << c.what;
        // The command's arguments go through the same conversion as the names, so the expected
        // text is taken from report_text itself.
        EXPECT_EQ(json["command"][1], report_text(c.command)) << c.what;
        const std::string xml = junit_report(result);
        const std::string page = run_page(result, chart, PageFacts{false});
        // The expected text as XML and HTML hold it. The two replacements can run one after the
        // other because "&lt;" holds no ">" to be replaced again, and in the default format "&"
        // stands for itself.
        const std::string markup = std::regex_replace(
            std::regex_replace(c.shown, std::regex("<"), "&lt;"), std::regex(">"), "&gt;");
        // The host stands in the JUnit report twice, as the suite's hostname and as a property,
        // and both must read alike.
        if (c.record.empty()) {
            EXPECT_NE(xml.find("hostname=\"" + markup + "\""), std::string::npos) << c.what;
            EXPECT_NE(xml.find("<property name=\"host\" value=\"" + markup + "\"/>"),
                      std::string::npos)
                << c.what;
            EXPECT_NE(page.find("<td>" + markup + "</td>"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(xml.find("<property name=\"record\" value=\"" + markup + "\"/>"),
                      std::string::npos)
                << c.what;
            // The JUnit report also holds the summary as text, where the record's name has to be
            // converted and escaped as well.
            EXPECT_NE(xml.find("record    " + markup + "  card 0000:01:04.0\n"), std::string::npos)
                << c.what;
            EXPECT_NE(page.find("<td>" + markup + "</td>"), std::string::npos) << c.what;
        }
        // Nothing left that a report cannot hold.
        EXPECT_EQ(report_text(xml), xml) << c.what;
        // report_text leaves text alone when there is nothing in it to convert, so an unchanged
        // page is one with no stray byte or control character.
        EXPECT_EQ(report_text(page), page) << c.what;
    }
}

// Readings of 42 to 44 %RH and 2.5 V against limits far from them: the axes reach every limit
// and band, so that the room the readings left is seen.
TEST(RunPage, TheValueAxisTakesInEveryLimitAndBand) {
    RunLimits limits;
    limits.humidity = range("30:60");
    limits.warn_humidity = range("35:55");
    limits.voltage = range("0:5");
    RunResult result;
    result.tally = RunTally(limits);
    RunChart chart;
    int t = 0;
    // The readings span only 2 %RH, and the voltage does not change at all, so axes fitted to the
    // readings alone would leave out every bound.
    for (const std::int16_t humidity : {42, 44, 43}) {
        const RunReading reading{1280, 2.5, humidity};
        result.tally.add(reading);
        chart.add(0.201 * t++, reading, result.tally.limits());
    }
    const std::string page = run_page(result, chart, PageFacts{});
    struct Case {
        const char* chart;
        double lowest;  // the lowest and the highest bound
        double highest;
    };
    for (const Case& c : {Case{"humidity", 30, 60}, Case{"voltage", 0, 5}}) {
        SCOPED_TRACE(c.chart);
        // The text starts at this chart's id, so the first data-low and data-high found in it are
        // this chart's. It needs a name of its own because the matches point into it.
        const std::string svg = page.substr(page.find("id=\"" + std::string(c.chart) + "-chart\""));
        const std::smatch low = match(svg, "data-low=\"([-0-9.e]+)\"");
        const std::smatch high = match(svg, "data-high=\"([-0-9.e]+)\"");
        // Without both attributes there is nothing to convert below, so the test stops here and
        // shows the start of the chart.
        ASSERT_FALSE(low.empty() || high.empty()) << svg.substr(0, 400);
        // The comparison is strict: an axis that ended exactly on the bound would leave no height
        // for the region beyond it.
        EXPECT_LT(std::stod(low[1]), c.lowest);
        EXPECT_GT(std::stod(high[1]), c.highest);
    }
    // Each band has a height: none is cut off above or below the plot.
    const std::string humidity = page.substr(page.find("id=\"humidity-chart\""));
    const std::string svg = humidity.substr(0, humidity.find("</svg>"));
    // [^>]* keeps the match inside one tag, so the height belongs to the band whose class was
    // found.
    const std::regex band("class=\"(limit|marginal)\"[^>]* height=\"([0-9.]+)\"");
    std::size_t bands = 0;
    // The iterator keeps a pointer to the regex and iterators into svg, which is why both are
    // named variables that outlive the loop.
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band); it != std::sregex_iterator();
         ++it) {
        EXPECT_GT(std::stod((*it)[2]), 1.0) << (*it)[0];
        ++bands;
    }
    // The limit and the warning band have two sides each, so 2 x 2 regions; the count also catches
    // a region left out altogether.
    EXPECT_EQ(bands, 4u);
}

// The page's text a reader sees: the body, without its tags.
std::string body_text(const std::string& page) {
    // The head is cut off first, so a title there does not count as text on the page.
    const std::string body = page.substr(page.find("<body>"));
    // Each tag becomes a space, not nothing, or the words of neighbouring cells would run
    // together. What stands in attributes goes with the tags.
    return std::regex_replace(body, std::regex("<[^>]*>"), " ");
}

// A run of the given humidities (sample 1280 each, or 4095 for 649 %RH) at 0.201 s apart, its
// tally and chart fed alike.
struct PageRun {
    // The limits are taken here, so a test must finish filling them before it makes the run.
    explicit PageRun(const RunLimits& limits) {
        result.program = "adda_test_sim";
        result.version = "1.1.0";
        result.card = RunCard{"0000:01:04.0", 0xE000, 11};
        result.started_unix_ms = 1798059903123;  // 2026-12-23T21:05:03.123Z
        // Six seconds after the start. It is a fixed value and does not follow the number of
        // readings added.
        result.ended_unix_ms = 1798059909123;
        result.tally = RunTally(limits);
    }
    void add(std::int16_t humidity) {
        // 649 gets the top sample, so one such reading among the others makes a span of 4095 -
        // 1280 = 2815 counts. The other humidities share one sample and add no noise.
        const RunReading reading =
            humidity == 649 ? RunReading{4095, 4095 / 512.0, 649} : RunReading{1280, 2.5, humidity};
        result.tally.add(reading);
        // The first reading is at 0 s, the second at 0.201 s and so on. n moves on with each
        // reading, so skipping this line would shift the times of those that follow.
        chart.add(0.201 * static_cast<double>(n++), reading, result.tally.limits());
    }
    RunResult result;
    RunChart chart;
    int n = 0;
};

// The checks open the page, before the run's facts, the figures and the charts: each with its
// value, limit, band and outcome; the noise, which has no chart over time, as a bar against
// its limit.
TEST(RunPage, TheTableOfChecksComesFirst) {
    RunLimits limits;
    limits.humidity = range("30:60");
    limits.warn_humidity = range("35:55");
    std::string error;
    // The noise limits are parsed from text as an option gives them. A failed parse ends the test,
    // since the table below would have nothing to show for them.
    ASSERT_TRUE(parse_noise_counts("--expect-noise", "8", limits.noise, error));
    ASSERT_TRUE(parse_noise_counts("--warn-noise", "4", limits.warn_noise, error));
    PageRun run(limits);
    // 57 is past the band's 55 but within the limit, and 649 is past both. The check reports the
    // worse one, so the humidity row shows 649 and a fail.
    for (const std::int16_t humidity : {45, 57, 649}) {
        run.add(humidity);
    }
    const std::string page = run_page(run.result, run.chart, PageFacts{});
    const auto checks = page.find("<table id=\"checks\">");
    ASSERT_NE(checks, std::string::npos);
    for (const char* later : {"id=\"facts\"", "id=\"statistics\"", "id=\"humidity-chart\""}) {
        EXPECT_LT(checks, page.find(later)) << later;
    }
    // Only the text up to the table's own end is searched, so rows of later tables cannot match.
    const std::string table = page.substr(checks, page.find("</table>", checks) - checks);
    // The groups are the check, its outcome, its value, its limit and its band. The heading cell
    // is matched but not captured, and the outcome may be more than one word.
    const std::regex row(
        "<tr data-check=\"(\\w+)\" data-outcome=\"([a-z ]+)\"><th>[^<]*</th><td "
        "class=\"n\">([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>");
    // Each row is joined into one string, so a single comparison checks the contents, the order
    // and the number of rows, and a failure prints them all.
    std::vector<std::string> rows;
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
         it != std::sregex_iterator(); ++it) {
        rows.push_back((*it)[1].str() + "|" + (*it)[2].str() + "|" + (*it)[3].str() + "|" +
                       (*it)[4].str() + "|" + (*it)[5].str());
    }
    // Voltage has no row because it was given no limit. The sensor check is there unasked, with
    // its own range of 0 to 100 %RH and no band.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "sensor|fail|649 %RH|0 to 100 %RH|none",
                        "humidity|fail|649 %RH|30 to 60 %RH|35 to 55 %RH",
                        "noise|fail|2815 counts|at most 8 counts|at most 4 counts",
                    }));
    const auto noise = page.find("id=\"noise-chart\"");
    ASSERT_NE(noise, std::string::npos) << "the failed noise limit has its picture";
    const std::string svg = page.substr(noise, page.find("</svg>", noise) - noise);
    // The bar carries the span and the limit as numbers, so the drawing can be checked without
    // measuring it.
    EXPECT_NE(svg.find("data-value=\"2815\" data-limit=\"8\""), std::string::npos) << svg;
    EXPECT_NE(svg.find("class=\"limit\" data-side=\"above\" data-value=\"8\""), std::string::npos);
    EXPECT_NE(svg.find("class=\"marginal\" data-side=\"above\" data-value=\"4\""),
              std::string::npos);
    EXPECT_NE(svg.find("class=\"noise-bar\""), std::string::npos);
}

// The verdict's word stands once on the page: the line below it and the checks say what it
// rests on in other words.
TEST(RunPage, PassStandsOnceOnThePage) {
    // With a band of 30:60 both readings pass outright. With 30:50 the 52 is past the band and the
    // verdict is marginal, which still holds the word PASS and must still be its only place.
    for (const char* warn : {"30:60", "30:50"}) {
        SCOPED_TRACE(warn);
        RunLimits limits;
        limits.humidity = range("30:60");
        limits.warn_humidity = range(warn);
        PageRun run(limits);
        run.add(45);
        run.add(52);
        const std::string text = body_text(run_page(run.result, run.chart, PageFacts{}));
        EXPECT_EQ(count(text, "PASS"), 1u) << text;
        EXPECT_EQ(count(text, "FAIL"), 0u);
    }
}

// The readings outside a check, each with its time in local time and in UTC: the first 20, and
// how many more there were.
TEST(RunPage, TheReadingsOutsideAreListedWithTheirTimes) {
    // The zone is set before the page is made, because local times are worked out then. In this
    // notation the sign is turned round: CET-1 is one hour ahead of UTC, and no summer time is
    // given.
    setenv("TZ", "CET-1", 1);
    tzset();
    RunLimits limits;
    limits.humidity = range("30:60");
    PageRun run(limits);
    run.add(45);
    run.add(61);
    run.add(649);
    // With 61 and 649 these make 24 readings outside, out of 25: the list takes 20 and the line
    // below it names the other 4.
    for (int i = 0; i < 22; ++i) {
        run.add(29);
    }
    run.result.command = {"adda_test_sim", "--samples", "25", "--serial", "SN 7"};
    run.result.serial = "SN 7";
    const std::string page = run_page(run.result, run.chart, PageFacts{});
    // The page is already text, so the zone can be taken away again before other tests run in this
    // process.
    unsetenv("TZ");
    tzset();
    const auto at = page.find("<table id=\"outside\">");
    ASSERT_NE(at, std::string::npos);
    const std::string table = page.substr(at, page.find("</table>", at) - at);
    EXPECT_EQ(count(table, "<tr><td class=\"t\">"), 20u);
    // The second reading is 0.201 s after the start: 03.123 + 0.201 gives 03.324 in UTC. The local
    // time beside it is an hour ahead and shows whole seconds.
    EXPECT_NE(
        table.find("<tr><td class=\"t\">2026-12-23 22:05:03 CET (2026-12-23T21:05:03.324Z)</td><td "
                   "class=\"n\">0.201 s</td><td class=\"n\">1280</td><td class=\"n\">2.50000 "
                   "V</td><td class=\"n\">61 %RH</td><td>above the limit 60 %RH</td></tr>"),
        std::string::npos)
        << table;
    // A reading that misses two checks still has one row, with both reasons in it, so the row
    // count stays a count of readings.
    EXPECT_NE(table.find("<td>no humidity a sensor gives: the card does not seem to answer; above "
                         "the limit 60 %RH</td>"),
              std::string::npos)
        << table;
    EXPECT_NE(page.find("<p id=\"outside-more\">and 4 more readings outside a check, not "
                        "listed</p>"),
              std::string::npos);
    // The run's times, the program's version, the command line and the unit on the page.
    for (const char* fact :
         {"<tr><th>Started</th><td>2026-12-23 22:05:03 CET (2026-12-23T21:05:03.123Z)</td></tr>",
          "<tr><th>Ended</th><td>2026-12-23 22:05:09 CET (2026-12-23T21:05:09.123Z)</td></tr>",
          "<tr><th>Program</th><td>adda_test_sim 1.1.0</td></tr>",
          "<tr><th>Command</th><td>adda_test_sim --samples 25 --serial &#39;SN 7&#39;</td></tr>",
          "<tr><th>Serial</th><td>SN 7</td></tr>"}) {
        // In the command the serial is quoted for a shell because of its space, and those quotes
        // are then escaped for the page as &#39;.
        EXPECT_NE(page.find(fact), std::string::npos) << fact;
    }
    // A run with nothing outside and no serial: the list is left out as a whole, while the
    // serial's row stays and says that none was given.
    PageRun within(limits);
    within.add(45);
    const std::string none = run_page(within.result, within.chart, PageFacts{});
    EXPECT_EQ(none.find("id=\"outside\""), std::string::npos) << "no list when none was outside";
    EXPECT_NE(none.find("<tr><th>Serial</th><td>none given</td></tr>"), std::string::npos);
}

// The one reading, 45 %RH, is within the limit in each case. The band from 46 makes it marginal, a
// signal makes the run incomplete, and the page's own fact makes it running.
TEST(RunPage, TheVerdictWordOfEachEnd) {
    struct Case {
        const char* warn;
        int signal;
        bool started;
        const char* word;
    };
    const Case cases[] = {{nullptr, 0, false, ">PASS</span>"},
                          {"46:", 0, false, ">PASS (marginal)</span>"},
                          {nullptr, 2, false, ">INCOMPLETE</span>"},
                          {nullptr, 0, true, ">RUNNING</span>"}};
    for (const Case& c : cases) {
        RunLimits limits;
        limits.humidity = range("30:60");
        // Without a text the band stays unset, which is not the same as a band with both sides
        // open.
        if (c.warn != nullptr) {
            limits.warn_humidity = range(c.warn);
        }
        RunResult result;
        result.signal = c.signal;
        result.tally = RunTally(limits);
        result.tally.add(RunReading{2048, 4.0, 45});
        // The chart is left empty while the tally holds a reading: the verdict's word comes from
        // the result and the facts, not from what was drawn.
        const std::string page = run_page(result, RunChart(), PageFacts{c.started});
        EXPECT_NE(page.find(c.word), std::string::npos) << c.word;
    }
}

TEST(Record, EveryLineTheRecordWritesIsReadBack) {
    // These are all the samples a line can hold, from 0 to 4095. Most voltages have more than the
    // five decimals written, so the parser must accept the rounded text as the sample's voltage.
    for (int sample = 0; sample < 4096; ++sample) {
        const std::string line =
            csv_reading_line(1798059903123, static_cast<std::int16_t>(sample), sample / 512.0,
                             static_cast<std::int16_t>(sample - 300));
        RecordedReading read;
        // The first failure ends the test, or one broken rule could fill the output with 4096
        // messages.
        ASSERT_TRUE(parse_csv_reading_line(line, read)) << line;
        EXPECT_EQ(read.unix_ms, 1798059903123);
        EXPECT_EQ(read.sample, sample);
        EXPECT_EQ(read.humidity, sample - 300);
    }
}

// Each line but the empty one is a good reading with one thing wrong: a column too few or too
// many, a sample outside 0 to 4095, a broken number, or a time in another form. A carriage return
// at the end is refused too.
TEST(Record, LinesThatAreNoReading) {
    for (const char* line : {
             "",
             "2026-12-23T21:05:03.123Z,2048,4.00000",
             "2026-12-23T21:05:03.123Z,2048,4.00000,205,1",
             "2026-12-23T21:05:03.123Z,2048,4.00001,205",  // not the sample's voltage
             "2026-12-23T21:05:03.123Z,4096,8.00000,205",
             "2026-12-23T21:05:03.123Z,-1,-0.00195,205",
             "2026-12-23T21:05:03.123Z,2048,4.00000,2x5",
             "2026-12-23T21:05:03.123Z,2048,4.00000,",
             "2026-12-23 21:05:03.123Z,2048,4.00000,205",
             "2026-13-23T21:05:03.123Z,2048,4.00000,205",
             "2026-12-23T21:05:03Z,2048,4.00000,205",
             "2026-12-23T21:05:03.123Z,2048,4.00000,205\r",
         }) {
        RecordedReading read;
        EXPECT_FALSE(parse_csv_reading_line(line, read)) << line;
    }
}

TEST(Record, TimesTheRecordsClockNeverShowsAreNoReading) {
    struct Case {
        const char* time;
        bool taken;
    };
    // February 29 depends on the leap year rule: 2028 and 2000 have one, 2026 does not, and
    // neither does 2100, which divides by 100 but not by 400. Second 60 and hour 24 are refused as
    // well.
    const Case cases[] = {
        {"2026-02-28T23:59:59.999Z", true},  {"2026-02-29T00:00:00.000Z", false},
        {"2028-02-29T12:00:00.000Z", true},  {"2100-02-29T12:00:00.000Z", false},
        {"2000-02-29T12:00:00.000Z", true},  {"2026-02-31T12:00:00.000Z", false},
        {"2026-04-30T12:00:00.000Z", true},  {"2026-04-31T12:00:00.000Z", false},
        {"2026-12-31T23:59:59.000Z", true},  {"2026-12-31T23:59:60.000Z", false},
        {"2026-12-31T24:00:00.000Z", false}, {"2026-12-31T23:60:00.000Z", false},
        {"2026-12-00T12:00:00.000Z", false}, {"2026-00-10T12:00:00.000Z", false},
    };
    for (const Case& c : cases) {
        // The rest of the line is a good reading, so only the time can decide whether it is taken.
        const std::string line = std::string(c.time) + ",2048,4.00000,205";
        RecordedReading read;
        std::string why;
        EXPECT_EQ(parse_csv_reading_line(line, read, RecordForm::WithoutSource, &why), c.taken)
            << line;
        // The reason is filled in only on a refusal and stays empty for a line that is taken.
        EXPECT_EQ(why, c.taken ? "" : "its time '" + std::string(c.time) + "' is no date and time");
        if (c.taken) {
            // Turning the milliseconds back into text must give the same characters, which shows
            // that no day or fraction was shifted on the way.
            EXPECT_EQ(utc_text(read.unix_ms, true), c.time);
        }
    }
}

TEST(Record, ReadAsARunOrRefusedAtItsBadLine) {
    TempDir dir("adda-record");
    const auto write = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the path is used. Opening it also empties the file, which lets every case
        // use one name.
        std::ofstream(dir.path() + "/" + name) << text;
        return dir.path() + "/" + name;
    };
    // Records of four columns, as they were before their lines named their source.
    const std::string header = kCsvHeaderWithoutSource;
    // With status 0, said is the whole verdict line; otherwise it is a part of the error. The
    // readings are those taken before the bad line, which stay in the tally.
    struct Case {
        std::string text;
        int status;
        std::uint64_t readings;
        const char* said;
    };
    // The first record ends without a newline and its last line still counts. A header alone or an
    // empty file is read without error, and it is the verdict that fails for want of readings.
    const Case cases[] = {
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                  "2026-12-23T21:05:03.324Z,2052,4.00781,206\n"
                  "2026-12-23T21:05:04.123Z,2056,4.01562,207",
         0, 3, "FAIL: 3 of 3 readings above 100 %RH, which no humidity sensor gives"},
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,205\nrubbish\n", exit_status::kMisuse, 1,
         "line 3 is not a reading (time,sample,voltage,humidity)"},
        {"time,sample\n", exit_status::kMisuse, 0, "line 1 is not the record's header"},
        // The humidity must be the one the loopback test gives the sample, as the voltage is.
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                  "2026-12-23T21:05:03.324Z,0,0.00000,50\n",
         exit_status::kMisuse, 1, "line 3: humidity 50 %RH is not what sample 0 gives (-238 %RH)"},
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,206\n", exit_status::kMisuse, 0,
         "line 2: humidity 206 %RH is not what sample 2048 gives (205 %RH)"},
        // Times go forward (or stay); one that goes back, or is no time, is refused.
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                  "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                  "2026-12-23T21:05:03.122Z,2048,4.00000,205\n",
         exit_status::kMisuse, 2,
         "line 4: its time 2026-12-23T21:05:03.122Z is before line 3's "
         "(2026-12-23T21:05:03.123Z)"},
        {header + "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                  "2026-02-31T21:05:03.324Z,2048,4.00000,205\n",
         exit_status::kMisuse, 1,
         "line 3: its time '2026-02-31T21:05:03.324Z' is no date and time"},
        {header, 0, 0, "FAIL: the record holds no readings"},
        {"", 0, 0, "FAIL: the record holds no readings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        RunResult result;
        // The path goes into the result as well as into the call, because the reports name the
        // record from there.
        result.record = write("record.csv", c.text);
        RunChart chart;
        std::string error;
        EXPECT_EQ(read_record(result.record, result, &chart, error), c.status);
        EXPECT_EQ(result.tally.readings(), c.readings);
        if (c.status == 0) {
            EXPECT_EQ(verdict_line(result), c.said);
            // The chart is filled along with the tally, so both must have taken the same number of
            // readings.
            EXPECT_EQ(chart.humidity().readings(), c.readings);
        } else {
            // Only a part is looked for, since the full message says more than the case gives.
            EXPECT_NE(error.find(c.said), std::string::npos) << error;
        }
    }
    RunResult result;
    result.record = write("three.csv", cases[0].text);
    std::string error;
    // The chart is optional: a null pointer reads the record for its figures alone.
    ASSERT_EQ(read_record(result.record, result, nullptr, error), 0);
    EXPECT_EQ(utc_text(result.started_unix_ms, true), "2026-12-23T21:05:03.123Z");
    EXPECT_EQ(utc_text(result.ended_unix_ms, true), "2026-12-23T21:05:04.123Z");
    // The length is the last reading's time less the first's, 04.123 - 03.123, and not three times
    // a fixed step.
    EXPECT_EQ(result.elapsed_s, 1.0);
    // The voltage is the sample's, exactly, as in the run: the figures are the run's.
    EXPECT_EQ(result.tally.voltage().max(), 2056 / 512.0);
    // The record's start is its first reading's time.
    EXPECT_NE(human_summary(result).find("record    " + result.record + "\nstarted   "),
              std::string::npos);
    EXPECT_NE(human_summary(result).find(" (2026-12-23T21:05:03.123Z)\nreadings  3\n"),
              std::string::npos);

    RunResult missing;
    missing.record = dir.path() + "/none.csv";
    // A missing file and a directory both give the no access status, which sets them apart from a
    // file that opens but holds a bad line. The message checked is the directory's.
    EXPECT_EQ(read_record(missing.record, missing, nullptr, error), exit_status::kNoAccess);
    EXPECT_EQ(read_record(dir.path(), missing, nullptr, error), exit_status::kNoAccess);
    EXPECT_EQ(error, "--from-record: '" + dir.path() + "' is not a file");
}

}  // namespace adda

namespace adda {

// A line names its source after its reading: the slot, the serial (quoted as CSV quotes it
// when it holds a comma or a double quote) and whether the card was simulated.
TEST(RecordSource, EachLineNamesItsSourceAndIsReadBack) {
    struct Case {
        RecordSource source;
        std::string columns;
    };
    // Only a serial with a comma or a double quote is quoted, and each quote inside is doubled.
    // The last case is the longest: 64 quotes become 128, plus the two around them.
    const Case cases[] = {
        {{"0000:01:04.0", "", false}, ",0000:01:04.0,,false"},
        {{"0000:01:04.0", "SN 1234", true}, ",0000:01:04.0,SN 1234,true"},
        {{"0001:02:00.3", "A,B", false}, ",0001:02:00.3,\"A,B\",false"},
        {{"0000:01:04.0", "say \"hi\"", true}, ",0000:01:04.0,\"say \"\"hi\"\"\",true"},
        {{"unknown", std::string(64, '"'), false},
         ",unknown,\"" + std::string(128, '"') + "\",false"},
    };
    for (const Case& c : cases) {
        const std::string line =
            csv_reading_line(1798059903123, 2048, 4.0, 205) + csv_source_columns(c.source);
        EXPECT_EQ(csv_source_columns(c.source), c.columns);
        // The longest serial must still fit, or the program could write a line that is too long
        // for it to read back.
        EXPECT_LE(line.size(), kMaxRecordLine);
        RecordedReading read;
        ASSERT_TRUE(parse_csv_reading_line(line, read, RecordForm::WithSource)) << line;
        EXPECT_EQ(read.source, c.source) << line;
        EXPECT_EQ(read.sample, 2048);
        // The same good line is refused when the four-column form is asked for, so the form has to
        // be taken from the header before any line is parsed.
        EXPECT_FALSE(parse_csv_reading_line(line, read, RecordForm::WithoutSource))
            << "a record's lines are all of its header's form: " << line;
    }
}

TEST(RecordSource, SourcesThatAreNoneOfTheProgramsAreNoReading) {
    // The reading is good by itself, so each refusal below comes from the source columns added to
    // it.
    const std::string reading = "2026-12-23T21:05:03.123Z,2048,4.00000,205";
    const std::vector<std::string> sources = {
        "",                                                  // the four columns only
        ",0000:01:04.0,SN",                                  // no simulated
        ",0000:01:04.0,SN,yes",                              // simulated is true or false
        ",0000:01:04.0,SN,false,1",                          // a column more
        ",\"0000:01:04.0\",SN,false",                        // the slot is never quoted
        ",01:04 0,SN,false",                                 // no slot
        ",0000:01:04.0,\"SN,false",                          // a quote not closed
        ",0000:01:04.0,S\"N,false",                          // a quote inside a field
        ",0000:01:04.0,\"SN\"x,false",                       // text after the closing quote
        ",0000:01:04.0,\x01,false",                          // not printable
        ",0000:01:04.0," + std::string(65, 'x') + ",false",  // longer than --serial takes
    };
    for (const std::string& columns : sources) {
        RecordedReading read;
        EXPECT_FALSE(parse_csv_reading_line(reading + columns, read, RecordForm::WithSource))
            << columns;
    }
    // Quoting is for the serial alone: the sample would be 2048 without its quotes, and the line
    // is still refused.
    RecordedReading read;
    EXPECT_FALSE(parse_csv_reading_line("2026-12-23T21:05:03.123Z,\"2048\",4.00000,205", read))
        << "the reading's own columns are never quoted";
}

// A read that a signal cuts short is made again and loses nothing; one that fails is the
// record's failure (status 4, the line it failed at), never its end.
TEST(Record, AnInterruptedReadIsMadeAgainAndAFailedOneIsNoEnd) {
    TempDir dir("adda-record");
    const std::string path = dir.path() + "/record.csv";
    // The file has three lines, the header and two readings, and is closed at the end of this
    // statement, before the first read.
    std::ofstream(path) << kCsvHeaderWithoutSource << "2026-12-23T21:05:03.123Z,2048,4.00000,205\n"
                        << "2026-12-23T21:05:03.324Z,2052,4.00781,206\n";
    const struct {
        int err;
        int nth;  // the read that fails
        int status;
        std::uint64_t readings;
        std::string error;
    } cases[] = {
        {EINTR, 1, 0, 2, ""},
        {EINTR, 2, 0, 2, ""},
        {EIO, 1, exit_status::kNoAccess, 0,
         "--from-record: reading '" + path + "' failed at line 1: Input/output error"},
        {EIO, 2, exit_status::kNoAccess, 2,
         "--from-record: reading '" + path + "' failed at line 4: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nth) + " " + std::strerror(c.err));
        // Made anew for each case, so the count of reads starts again and a failure set for one
        // case does not reach the next. It is not passed to read_record but works by being in
        // scope.
        RecordingHostCalls host;
        host.fail("read", c.err, c.nth);
        RunResult result;
        std::string error;
        EXPECT_EQ(read_record(path, result, nullptr, error), c.status);
        EXPECT_EQ(result.tally.readings(), c.readings);
        // The whole text is compared, so a read that was made again must leave the error empty.
        EXPECT_EQ(error, c.error);
    }
}

// A record's lines carry their card into the results; two cards' lines in one record are
// refused at the first line of the second; a record of four columns is read as before.
TEST(RecordSource, TheRecordsCardIsTheResultsAndTwoCardsAreRefused) {
    TempDir dir("adda-record");
    const std::string path = dir.path() + "/record.csv";
    // The offset in milliseconds only moves the time. Sample and humidity stay a matching pair, so
    // nothing but the source can cause a refusal.
    const auto line = [](int ms, const RecordSource& source) {
        return csv_reading_line(1798059903000 + ms, 2048, 4.0, 205) + csv_source_columns(source) +
               "\n";
    };
    const RecordSource simulated{"0000:01:04.0", "B2", true};
    std::ofstream(path) << kCsvHeader << line(0, simulated) << line(201, simulated);
    RunResult result;
    result.record = path;
    std::string error;
    // Only the path was set before this call, so the slot, the serial and the simulated mark
    // checked below come from the lines themselves.
    ASSERT_EQ(read_record(path, result, nullptr, error), 0) << error;
    EXPECT_EQ(result.tally.readings(), 2u);
    EXPECT_EQ(result.card.slot, "0000:01:04.0");
    EXPECT_EQ(result.serial, "B2");
    EXPECT_TRUE(result.simulated);
    EXPECT_EQ(report_suite_name(result), "adda_test_sim 0000:01:04.0 B2");
    EXPECT_NE(json_summary(result).find("\"simulated\":true"), std::string::npos);
    // The summary is cut at its first line break, as the card stands on the line that names the
    // record.
    EXPECT_EQ(human_summary(result).substr(0, human_summary(result).find('\n')),
              "record    " + path + "  card 0000:01:04.0  serial B2  (simulated)");

    struct Case {
        RecordSource other;
        const char* said;
    };
    const Case cases[] = {
        {{"0000:02:00.0", "B2", true},
         "line 4 is from the card in 0000:02:00.0 (serial B2, simulated), line 2 from the card "
         "in 0000:01:04.0 (serial B2, simulated): give each card's readings a record of its own"},
        {{"0000:01:04.0", "B3", true}, "line 4 is from the card in 0000:01:04.0 (serial B3, "},
        {{"0000:01:04.0", "B2", false},
         "line 4 is from the card in 0000:01:04.0 (serial B2), line 2"},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << kCsvHeader << line(0, simulated) << line(201, simulated)
                            << line(402, c.other);
        // A new result for each case, so readings and the card from the one before do not carry
        // over.
        RunResult mixed;
        mixed.record = path;
        EXPECT_EQ(read_record(path, mixed, nullptr, error), exit_status::kMisuse);
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }

    // Today's four columns: no card named, nothing simulated, as before.
    std::ofstream(path) << kCsvHeaderWithoutSource
                        << csv_reading_line(1798059903000, 2048, 4.0, 205) << "\n";
    RunResult plain;
    plain.record = path;
    ASSERT_EQ(read_record(path, plain, nullptr, error), 0) << error;
    EXPECT_EQ(plain.card.slot, "");
    EXPECT_FALSE(plain.simulated);
    // With no slot the card is null in the JSON, so a program reading it can tell an unnamed card
    // from one with an empty name.
    EXPECT_NE(json_summary(plain).find("\"card\":null"), std::string::npos);
}

}  // namespace adda
