// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/record_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "adda_test/adda_test.h"
#include "host/csv_reading_log.h"
#include "host/host_calls.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// The record's lines, one at a time, never more than kMaxRecordLine bytes of one kept: a line
// that has no end (a FIFO of zeros, a file of NUL bytes) ends the reading at its bound instead
// of growing until memory runs out. A read that fails is an error, never the record's end. A
// stop (a signal the run catches) ends the reading before the next read and interrupts one that
// waits on a pipe, whose writer may never end the record.
class RecordLines {
  public:
    RecordLines(int fd, std::function<int()> stop_signal)
        : fd_(fd), stop_signal_(std::move(stop_signal)) {}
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
            ssize_t n = 0;
            do {
                if (stop_signal_ && (signal_ = stop_signal_()) != 0) {
                    return Got::Stopped;
                }
                n = host_calls().read(fd_, chunk_, sizeof chunk_);
            } while (n < 0 && errno == EINTR);
            // A stop that came with the read's bytes or with the record's end: no reading after
            // it is taken, and the end is the stop's, not the record's.
            if (stop_signal_ && (signal_ = stop_signal_()) != 0) {
                return Got::Stopped;
            }
            if (n < 0) {
                error_ = errno;
                return Got::Failed;
            }
            if (n == 0) {
                return line.empty() ? Got::End : Got::Line;
            }
            at_ = 0;
            filled_ = static_cast<std::size_t>(n);
        }
    }
    int error() const { return error_; }
    // The signal that stopped the reading.
    int signal() const { return signal_; }

  private:
    int fd_;
    std::function<int()> stop_signal_;
    int signal_ = 0;
    char chunk_[4096]{};
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    int error_ = 0;
};

// The descriptor the record is read from: the file (a FIFO is read as it comes), or standard
// input for "-". A device, which may never end, or a folder is no record.
int open_record(const std::string& path, const std::string& shown, std::string& error) {
    const bool standard_input = path == "-";
    const int fd =
        standard_input
            ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)
            : host_calls().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || host_calls().fstat(fd, &st) != 0) {
        error = "--from-record: cannot open " + shown + ": " + std::strerror(errno);
        if (fd >= 0) {
            host_calls().close(fd);
        }
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        host_calls().close(fd);
        error = "--from-record: " + shown + " is not a file";
        return -1;
    }
    if (!standard_input) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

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

int read_record(const std::string& path, RunResult& result, RunChart* chart, std::string& error,
                const std::function<int()>& stop_signal) {
    const std::string shown = path == "-" ? std::string("standard input") : "'" + path + "'";
    const int fd = open_record(path, shown, error);
    if (fd < 0) {
        return exit_status::kNoAccess;
    }
    RecordLines lines(fd, stop_signal);
    std::string text;
    std::uint64_t number = 0;
    std::int64_t first_ms = 0;
    int status = 0;
    const std::string_view header(kCsvHeader, std::strlen(kCsvHeader) - 1);
    const std::string_view plain_header(kCsvHeaderWithoutSource,
                                        std::strlen(kCsvHeaderWithoutSource) - 1);
    RecordForm form = RecordForm::WithSource;
    RecordSource source;
    std::uint64_t source_line = 0;
    for (;;) {
        const RecordLines::Got got = lines.next(text);
        if (got == RecordLines::Got::End) {
            break;
        }
        if (got == RecordLines::Got::Stopped) {
            result.signal = lines.signal();
            status = 128 + result.signal;
            break;
        }
        ++number;
        const std::string at = "--from-record: " + shown + " line " + std::to_string(number);
        if (got == RecordLines::Got::Failed) {
            error = "--from-record: reading " + shown + " failed at line " +
                    std::to_string(number) + ": " + std::strerror(lines.error());
            status = exit_status::kNoAccess;
            break;
        }
        if (got == RecordLines::Got::TooLong) {
            error = at + " is longer than " + std::to_string(kMaxRecordLine) +
                    " bytes: not a line of a record";
            status = exit_status::kMisuse;
            break;
        }
        const std::string_view line(text);
        if (number == 1) {
            // A record of today's form, or one begun before its lines named their source.
            if (line != header && line != plain_header) {
                error = at + " is not the record's header '" + std::string(header) + "' (or '" +
                        std::string(plain_header) + "')";
                status = exit_status::kMisuse;
                break;
            }
            form = line == header ? RecordForm::WithSource : RecordForm::WithoutSource;
            continue;
        }
        RecordedReading recorded;
        std::string why;
        if (!parse_csv_reading_line(line, recorded, form, &why)) {
            const std::string_view columns = form == RecordForm::WithSource ? header : plain_header;
            error = at;
            error += why.empty() ? " is not a reading (" + std::string(columns) + ")" : ": " + why;
            status = exit_status::kMisuse;
            break;
        }
        // The humidity is the one the loopback test computes from the sample, as the voltage
        // is: a line changed by hand or by a tool is no reading of the card.
        const float voltage = loopbackvoltage(recorded.sample);
        if (const std::int16_t humidity = loopbackhumidity(voltage);
            recorded.humidity != humidity) {
            error = at + ": humidity " + std::to_string(recorded.humidity) +
                    " %RH is not what sample " + std::to_string(recorded.sample) + " gives (" +
                    std::to_string(humidity) + " %RH)";
            status = exit_status::kMisuse;
            break;
        }
        // One record, one card: the readings of two cards are no run.
        if (source_line == 0) {
            source = recorded.source;
            source_line = number;
        } else if (recorded.source != source) {
            error = at + " is from " + source_text(recorded.source) + ", line " +
                    std::to_string(source_line) + " from " + source_text(source) +
                    ": give each card's readings a record of its own";
            status = exit_status::kMisuse;
            break;
        }
        if (result.tally.readings() != 0 && recorded.unix_ms < result.ended_unix_ms) {
            error = at + ": its time " + utc_text(recorded.unix_ms, true) + " is before line " +
                    std::to_string(number - 1) + "'s (" + utc_text(result.ended_unix_ms, true) +
                    ")";
            status = exit_status::kMisuse;
            break;
        }
        if (result.tally.readings() == 0) {
            first_ms = recorded.unix_ms;
            result.started_unix_ms = recorded.unix_ms;
        }
        result.ended_unix_ms = recorded.unix_ms;
        const RunReading reading{recorded.sample, static_cast<double>(voltage), recorded.humidity};
        result.tally.add(reading);
        if (chart != nullptr) {
            chart->add(static_cast<double>(recorded.unix_ms - first_ms) / 1000.0, reading);
        }
    }
    host_calls().close(fd);
    if (status == 0 && form == RecordForm::WithSource && source_line != 0) {
        // The readings carry their card into the results, the simulator's mark too.
        result.card.slot = source.slot;
        if (!source.serial.empty()) {
            result.serial = source.serial;  // else the --serial given, if any
        }
        result.simulated = source.simulated;
        result.report_program = source.simulated ? "adda_test_sim" : "adda_test";
    }
    const std::int64_t span_ms = result.ended_unix_ms - result.started_unix_ms;
    result.elapsed_s = static_cast<double>(span_ms > 0 ? span_ms : 0) / 1000.0;
    return status;
}

}  // namespace adda
