// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/record_reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "services/exit_status.h"

namespace adda {

namespace {

// The record's lines, one at a time, never more than kMaxRecordLine bytes of one kept: a line
// that has no end (a FIFO of zeros, a file of NUL bytes) ends the reading at its bound instead
// of growing until memory runs out. A read that fails is an error, never the record's end; a
// stop ends the reading where the read gave it.
class RecordLines {
  public:
    explicit RecordLines(const RecordRead& read) : read_(read) {}
    enum class Got { Line, End, TooLong, Failed, Stopped };
    // The next line, without its line end; the last line may lack one. Failed leaves the
    // read's errno in error().
    Got next(std::string& line) {
        line.clear();
        for (;;) {
            while (at_ < filled_) {
                const char c = chunk_[at_++];
                if (c == '\n') {
                    return Got::Line;
                }
                if (line.size() == kMaxRecordLine) {
                    return Got::TooLong;
                }
                line += c;
            }
            const RecordChunk got = read_(chunk_, sizeof chunk_);
            if (got.kind == RecordChunk::Kind::Stopped) {
                return Got::Stopped;
            }
            if (got.kind == RecordChunk::Kind::Failed) {
                error_ = got.error;
                return Got::Failed;
            }
            if (got.kind == RecordChunk::Kind::End) {
                return line.empty() ? Got::End : Got::Line;
            }
            at_ = 0;
            filled_ = got.size < sizeof chunk_ ? got.size : sizeof chunk_;
        }
    }
    int error() const { return error_; }

  private:
    const RecordRead& read_;
    char chunk_[4096]{};
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    int error_ = 0;
};

// "the card in 0000:01:04.0 (serial B2, simulated)", for a line whose source is not the
// record's.
std::string source_text(const RecordSource& source) {
    std::string text = "the card in " + (source.slot.empty() ? "no slot" : source.slot);
    if (!source.serial.empty() || source.simulated) {
        text += " (";
        text += source.serial.empty() ? "" : "serial " + source.serial;
        text += source.simulated ? (source.serial.empty() ? "simulated" : ", simulated") : "";
        text += ")";
    }
    return text;
}

}  // namespace

RecordOutcome read_record_lines(const std::string& shown, const RecordRead& read,
                                const RecordCheck& check, const RecordTake& take) {
    RecordOutcome out;
    RecordLines lines(read);
    std::string text;
    std::uint64_t number = 0;
    std::uint64_t source_line = 0;
    std::int64_t last_ms = 0;
    const std::string_view header(kCsvHeader, std::strlen(kCsvHeader) - 1);
    const std::string_view plain_header(kCsvHeaderWithoutSource,
                                        std::strlen(kCsvHeaderWithoutSource) - 1);
    const auto refuse = [&out](std::string error) {
        out.error = std::move(error);
        out.status = exit_status::kMisuse;
    };
    for (;;) {
        const RecordLines::Got got = lines.next(text);
        if (got == RecordLines::Got::End) {
            break;
        }
        if (got == RecordLines::Got::Stopped) {
            out.stopped = true;
            break;
        }
        ++number;
        const std::string at = shown + " line " + std::to_string(number);
        if (got == RecordLines::Got::Failed) {
            out.error = "reading " + shown + " failed at line " + std::to_string(number) + ": " +
                        std::strerror(lines.error());
            out.status = exit_status::kNoAccess;
            break;
        }
        if (got == RecordLines::Got::TooLong) {
            refuse(at + " is longer than " + std::to_string(kMaxRecordLine) +
                   " bytes: not a line of a record");
            break;
        }
        const std::string_view line(text);
        if (number == 1) {
            // A record of today's form, or one begun before its lines named their source.
            if (line != header && line != plain_header) {
                refuse(at + " is not the record's header '" + std::string(header) + "' (or '" +
                       std::string(plain_header) + "')");
                break;
            }
            out.form = line == header ? RecordForm::WithSource : RecordForm::WithoutSource;
            continue;
        }
        RecordedReading recorded;
        std::string why;
        if (!parse_csv_reading_line(line, recorded, out.form, &why)) {
            const std::string_view columns =
                out.form == RecordForm::WithSource ? header : plain_header;
            std::string error = at;
            error += why.empty() ? " is not a reading (" + std::string(columns) + ")" : ": " + why;
            refuse(std::move(error));
            break;
        }
        if (check) {
            if (const std::string fault = check(recorded); !fault.empty()) {
                std::string error = at + ": ";
                error += fault;
                refuse(std::move(error));
                break;
            }
        }
        // One record, one card: the readings of two cards are no run.
        if (source_line == 0) {
            out.source = recorded.source;
            source_line = number;
        } else if (recorded.source != out.source) {
            refuse(at + " is from " + source_text(recorded.source) + ", line " +
                   std::to_string(source_line) + " from " + source_text(out.source) +
                   ": give each card's readings a record of its own");
            break;
        }
        if (out.readings != 0 && recorded.unix_ms < last_ms) {
            refuse(at + ": its time " + utc_text(recorded.unix_ms, true) + " is before line " +
                   std::to_string(number - 1) + "'s (" + utc_text(last_ms, true) + ")");
            break;
        }
        last_ms = recorded.unix_ms;
        ++out.readings;
        if (take) {
            take(recorded);
        }
    }
    return out;
}

}  // namespace adda
