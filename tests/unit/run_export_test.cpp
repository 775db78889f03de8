// SPDX-License-Identifier: GPL-2.0-or-later
// A kept run as --export writes it: RFC 4180's quoting, the cells a spreadsheet would take for
// a formula, and a row per figure.
#include "keeping/run_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "formats/record_lines.h"

namespace adda {
namespace {

TEST(RunExportTest, TextCellsAreQuotedAsRfc4180AndNeverAFormula) {
    struct Case {
        const char* text;
        const char* cell;
    };
    // A cell is quoted when it holds a comma, a quote or a line break, and each inner quote is
    // doubled. A first character of =, +, -, @, tab or carriage return also puts an apostrophe
    // inside the quotes. Only the first character counts, so "a=b" and " =1" stay bare.
    const Case cases[] = {
        {"SN-1", "SN-1"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=1+2", "\"'=1+2\""},
        {"+SUM(A1)", "\"'+SUM(A1)\""},
        {"-3", "\"'-3\""},
        {"@cmd", "\"'@cmd\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x\",\"a,b\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"a,b\"\")\""},
        {"a=b", "a=b"},
        {" =1", " =1"},
        {"'quoted", "'quoted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(csv_text_cell(c.text), c.cell);
    }
}

// The fields are picked to meet the rules of both formats: a serial that looks like a formula, a
// part with a comma, and a negative figure with no low limit.
StoredRun kept_run() {
    StoredRun run;
    run.uuid = "u-1";
    run.started_unix_ms = 1772409600000;
    run.serial = "=1";
    run.part = "P,1";
    run.attempt = 2;
    run.verdict = "fail";
    run.figures = {
        {"humidity.min", 29.5, 30.0, 60.0, std::nullopt, std::nullopt, "%RH", "fail"},
        {"noise", -2.0, std::nullopt, 20.0, std::nullopt, std::nullopt, "counts", "pass"}};
    return run;
}

TEST(RunExportTest, ATimeBefore1970IsTheMillisecondBeforeItsSecond) {
    // A store may hold any time: a station whose clock was never set, a row of another writer.
    struct Case {
        std::int64_t unix_ms;
        const char* text;
        const char* day;
    };
    // Times before 1970 must round down, not toward zero: -1001 ms is second -2 plus 999 ms, hence
    // 23:59:58.999, and -86400001 ms falls on day -2, December 30.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01"},
        {-1, "1969-12-31T23:59:59.999Z", "1969-12-31"},
        {-1000, "1969-12-31T23:59:59.000Z", "1969-12-31"},
        {-1001, "1969-12-31T23:59:58.999Z", "1969-12-31"},
        {-86400001, "1969-12-30T23:59:59.999Z", "1969-12-30"},
        {1797973503123, "2026-12-22T21:05:03.123Z", "2026-12-22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unix_ms);
        EXPECT_EQ(utc_text(c.unix_ms, true), c.text);
        EXPECT_EQ(utc_day(c.unix_ms), c.day);
        StoredRun run;
        run.uuid = "u";
        run.started_unix_ms = c.unix_ms;
        EXPECT_EQ(nlohmann::json::parse(export_json_line(run))["started"], c.text);
        // 27 characters are "u,", the 24 of the time and the comma after it.
        EXPECT_EQ(export_csv_rows(run).substr(0, 27), std::string("u,") + c.text + ",");
    }
}

TEST(RunExportTest, ARowPerFigureEachAsWideAsTheHeader) {
    const std::string header = export_csv_header();
    const auto cells = [](const std::string& row) {
        // Commas outside quotes, a row of this test's cells having none inside but "P,1".
        std::size_t n = 1;
        bool quoted = false;
        for (const char c : row) {
            // The state flips before the comma is looked at, and a doubled quote flips it twice,
            // so the cell stays open.
            quoted = c == '"' ? !quoted : quoted;
            n += !quoted && c == ',' ? 1 : 0;
        }
        return n;
    };
    const std::string rows = export_csv_rows(kept_run());
    ASSERT_EQ(rows.size() - rows.rfind("\r\n"), 2U);
    const std::size_t cut = rows.find("\r\n");
    const std::string first = rows.substr(0, cut);
    // The 4 are the two line ends, one after each row.
    const std::string second = rows.substr(cut + 2, rows.size() - cut - 4);
    EXPECT_EQ(cells(first), cells(header));
    EXPECT_EQ(cells(second), cells(header));
    EXPECT_EQ(first,
              "u-1,2026-03-02T00:00:00.000Z,,2,false,fail,,\"'=1\",\"P,1\",,,,,,,false,,,,,,,,,"
              "humidity.min,29.5,30,60,,,%RH,fail");
    // A number's minus sign is no formula: numbers are never guarded.
    EXPECT_NE(second.find(",noise,-2,,20,,,counts,pass"), std::string::npos);
    // A run without figures still gets a row of full width.
    StoredRun bare = kept_run();
    bare.figures.clear();
    const std::string none = export_csv_rows(bare);
    EXPECT_EQ(cells(none.substr(0, none.size() - 2)), cells(header));
}

TEST(RunExportTest, AJsonLineIsTheRunWithItsFigures) {
    const std::string line = export_json_line(kept_run());
    // The first newline is also the last character, so a run takes exactly one line.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    const nlohmann::json run = nlohmann::json::parse(line);
    // The apostrophe belongs to the CSV cells alone; JSON keeps the serial as stored.
    EXPECT_EQ(run["serial"], "=1");
    EXPECT_EQ(run["attempt"], 2);
    EXPECT_EQ(run["figures"].size(), 2U);
    EXPECT_EQ(run["figures"][0]["value"], 29.5);
    // A limit that is not set is written as a null under its key, not left out; the const lookup
    // needs the key to exist.
    EXPECT_TRUE(run["figures"][1]["low"].is_null());
    // Bytes that are no UTF-8 are replaced, never an exception.
    StoredRun odd = kept_run();
    // The byte 0xFF occurs nowhere in UTF-8, and nlohmann's dump throws on such bytes by default.
    odd.serial = "\xff";
    EXPECT_TRUE(nlohmann::json::accept(export_json_line(odd)));
}

}  // namespace
}  // namespace adda
