// SPDX-License-Identifier: GPL-2.0-or-later
// The record read back from the caller's reads, however they cut its lines: a line that two
// reads give is one line, a stop takes nothing after it, a failed read is no end, and each
// error names its line.
#include "formats/record_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/record_lines.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// One read each: its bytes (at most the reader's buffer), or the end, a failure or a stop.
struct Step {
    RecordChunk::Kind kind;
    std::string bytes;
};

RecordRead scripted(const std::vector<Step>& steps) {
    return [steps, next = std::size_t{0}](char* buffer, std::size_t capacity) mutable {
        const Step step = next < steps.size() ? steps[next++] : Step{RecordChunk::Kind::End, ""};
        if (step.kind != RecordChunk::Kind::Bytes) {
            return RecordChunk{step.kind, 0, step.kind == RecordChunk::Kind::Failed ? EIO : 0};
        }
        const std::size_t size = std::min(capacity, step.bytes.size());
        std::copy_n(step.bytes.begin(), size, buffer);
        return RecordChunk{RecordChunk::Kind::Bytes, size};
    };
}

constexpr RecordChunk::Kind kBytes = RecordChunk::Kind::Bytes;

}  // namespace

TEST(RecordReader, LinesCutByTheReadsAreWholeAndEachErrorNamesItsLine) {
    const std::string header = "time,sample,voltage,humidity\n";
    const std::string first = "2026-12-23T21:05:03.123Z,2048,4.00000,205\n";
    const std::string second = "2026-12-23T21:05:03.324Z,2052,4.00781,206";  // no line end
    const std::string earlier = "2026-12-23T21:05:03.000Z,2052,4.00781,206\n";
    const struct {
        std::string name;
        std::vector<Step> steps;
        int status;
        bool stopped;
        std::vector<std::uint16_t> samples;  // taken
        std::string error;
    } cases[] = {
        {"cut mid-line",
         {{kBytes, header + first.substr(0, 30)}, {kBytes, first.substr(30) + second}},
         0,
         false,
         {2048, 2052},
         ""},
        {"stopped",
         {{kBytes, header + first}, {kBytes, second}, {RecordChunk::Kind::Stopped, ""}},
         0,
         true,
         {2048},
         ""},
        {"failed",
         {{kBytes, header + first}, {RecordChunk::Kind::Failed, ""}},
         exit_status::kNoAccess,
         false,
         {2048},
         "reading 'r' failed at line 3: Input/output error"},
        {"checked",
         {{kBytes, header + first + second}},
         exit_status::kMisuse,
         false,
         {2048},
         "'r' line 3: sample 2052 refused"},
        {"back in time",
         {{kBytes, header + first + earlier}},
         exit_status::kMisuse,
         false,
         {2048},
         "'r' line 3: its time 2026-12-23T21:05:03.000Z is before line 2's "
         "(2026-12-23T21:05:03.123Z)"},
        // The bound is on the line without its end: 256 bytes are a line (here not a
        // reading), 257 are none, wherever the reads cut them.
        {"a line at the bound",
         {{kBytes, header + std::string(200, '0')}, {kBytes, std::string(56, '0') + "\n"}},
         exit_status::kMisuse,
         false,
         {},
         "'r' line 2 is not a reading (time,sample,voltage,humidity)"},
        {"a line over the bound",
         {{kBytes, header + std::string(200, '0')}, {kBytes, std::string(57, '0') + "\n"}},
         exit_status::kMisuse,
         false,
         {},
         "'r' line 2 is longer than 256 bytes: not a line of a record"},
        {"endless line",
         {{kBytes, header}, {kBytes, std::string(200, '0')}, {kBytes, std::string(200, '0')}},
         exit_status::kMisuse,
         false,
         {},
         "'r' line 2 is longer than 256 bytes: not a line of a record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> samples;
        const RecordOutcome out = read_record_lines(
            "'r'", scripted(c.steps),
            [&](const RecordedReading& r) -> std::string {
                return c.name == "checked" && r.sample == 2052 ? "sample 2052 refused" : "";
            },
            [&](const RecordedReading& r) {
                samples.push_back(static_cast<std::uint16_t>(r.sample));
            });
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.stopped, c.stopped);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(out.readings, c.samples.size());
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.form, RecordForm::WithoutSource);
    }
}

// The record writes each reading's voltage as the value line shows it, a tie at the fifth
// decimal rounded to even, and the reader takes that text back as the sample's.
TEST(RecordLines, TheVoltageIsWrittenAsTheValueLineShowsIt) {
    struct Case {
        std::int16_t sample;
        const char* shown;
    };
    const Case cases[] = {{0, "0.00000"}, {1352, "2.64062"}, {2048, "4.00000"}, {4095, "7.99805"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        const double voltage = c.sample / 512.0;
        EXPECT_EQ(voltage_text(voltage), c.shown);
        EXPECT_EQ(csv_reading_line(1000, c.sample, voltage, 205),
                  "1970-01-01T00:00:01.000Z," + std::to_string(c.sample) + "," + c.shown + ",205");
    }
}

}  // namespace adda
