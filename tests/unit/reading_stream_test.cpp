// SPDX-License-Identifier: GPL-2.0-or-later
// --stream's lines: one JSON object a reading, whole, with the read's time.
#include "host/reading_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "unattended/run_result.h"

namespace adda {
namespace {

TEST(ReadingStream, TheLineOfOneReading) {
    struct Case {
        std::string serial;
        std::int16_t sample;
        double voltage;
        std::int16_t humidity;
        const char* line;
    };
    const Case cases[] = {
        {"SN1", 1280, 2.5, 38,
         R"({"slot":"0000:01:04.0","serial":"SN1","reading":7,"time":"2026-01-02T03:04:05.006Z",)"
         R"("sample":1280,"voltage":2.50000,"humidity":38})"
         "\n"},
        {"", 1379, 1379 / 512.0, 60,
         R"({"slot":"0000:01:04.0","serial":null,"reading":7,"time":"2026-01-02T03:04:05.006Z",)"
         R"("sample":1379,"voltage":2.69336,"humidity":60})"
         "\n"},
        {"a\"b\\c\x01", 0, 0.0, -40,
         // A control character reads as in every report: \x01.
         R"({"slot":"0000:01:04.0","serial":"a\"b\\c\\x01","reading":7,)"
         R"("time":"2026-01-02T03:04:05.006Z","sample":0,"voltage":0.00000,"humidity":-40})"
         "\n"},
    };
    // 2026-01-02 03:04:05.006 UTC
    const std::int64_t ms = 1767323045006;
    for (const Case& c : cases) {
        const std::string line = ReadingStream::line("0000:01:04.0", c.serial, 7, ms, c.sample,
                                                     voltage_text(c.voltage), c.humidity);
        EXPECT_EQ(line, c.line);
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
}

TEST(ReadingStream, EachReadingIsOneLineAtItsReadsTime) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::int64_t now = 1767323045006;
    ReadingStream stream(
        fds[1], [] { return std::string("0000:02:00.0"); }, "B", nullptr, [&now] { return now; });
    stream.register_read();
    now += 200;  // the reading is recorded some 200 ms after its read
    stream.record(1280, 2.5, 38);
    stream.register_read();
    // A tie at the fifth decimal: rounded to even, as the summary and the limit check have it.
    stream.record(1352, 1352 / 512.0, 40);
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    EXPECT_EQ(out,
              ReadingStream::line("0000:02:00.0", "B", 1, 1767323045006, 1280, "2.50000", 38) +
                  ReadingStream::line("0000:02:00.0", "B", 2, 1767323045206, 1352, "2.64062", 40));
    EXPECT_EQ(shown_voltage(1352 / 512.0), 2.64062);
}

// A card's end line and the batch's: one JSON object each, its time as a reading's, text from
// outside escaped.
TEST(ReadingStream, TheEndLinesOfACardAndOfTheBatch) {
    const std::int64_t at = 1767225600123;  // 2026-01-01T00:00:00.123Z
    EXPECT_EQ(ReadingStream::end_line(at, "0000:01:04.0", "fail", 1),
              "{\"end\":\"2026-01-01T00:00:00.123Z\",\"slot\":\"0000:01:04.0\","
              "\"verdict\":\"fail\",\"exit\":1}\n");
    const std::string batch = ReadingStream::end_line(at, "", "error", 4, "B\"1");
    ASSERT_EQ(batch.back(), '\n');
    const nlohmann::ordered_json got = nlohmann::ordered_json::parse(batch);
    EXPECT_EQ(got.dump(),
              "{\"end\":\"2026-01-01T00:00:00.123Z\",\"slot\":null,"
              "\"verdict\":\"error\",\"exit\":4,\"batch\":\"B\\\"1\"}");
}

}  // namespace
}  // namespace adda
