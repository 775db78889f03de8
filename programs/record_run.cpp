// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/record_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adda_test/adda_test.h"
#include "formats/record_reader.h"
#include "host/host_calls.h"
#include "services/exit_status.h"

namespace adda {

namespace {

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

}  // namespace

int read_record(const std::string& path, RunResult& result, RunChart* chart, std::string& error,
                const std::function<int()>& stop_signal) {
    const std::string shown = path == "-" ? std::string("standard input") : "'" + path + "'";
    const int fd = open_record(path, shown, error);
    if (fd < 0) {
        return exit_status::kNoAccess;
    }
    // A stop (a signal the run catches) ends the reading before the next read and interrupts
    // one that waits on a pipe, whose writer may never end the record.
    int signal = 0;
    const RecordRead read = [&](char* buffer, std::size_t capacity) -> RecordChunk {
        ssize_t n = 0;
        do {
            if (stop_signal && (signal = stop_signal()) != 0) {
                return {RecordChunk::Kind::Stopped};
            }
            n = host_calls().read(fd, buffer, capacity);
        } while (n < 0 && errno == EINTR);
        // A stop that came with the read's bytes or with the record's end: no reading after
        // it is taken, and the end is the stop's, not the record's.
        if (stop_signal && (signal = stop_signal()) != 0) {
            return {RecordChunk::Kind::Stopped};
        }
        if (n < 0) {
            return {RecordChunk::Kind::Failed, 0, errno};
        }
        if (n == 0) {
            return {RecordChunk::Kind::End};
        }
        return {RecordChunk::Kind::Bytes, static_cast<std::size_t>(n)};
    };
    // The humidity is the one the loopback test computes from the sample, as the voltage is: a
    // line changed by hand or by a tool is no reading of the card.
    const RecordCheck check = [](const RecordedReading& recorded) -> std::string {
        const std::int16_t humidity = loopbackhumidity(loopbackvoltage(recorded.sample));
        if (recorded.humidity == humidity) {
            return {};
        }
        return "humidity " + std::to_string(recorded.humidity) + " %RH is not what sample " +
               std::to_string(recorded.sample) + " gives (" + std::to_string(humidity) + " %RH)";
    };
    std::int64_t first_ms = 0;
    const RecordTake take = [&](const RecordedReading& recorded) {
        if (result.tally.readings() == 0) {
            first_ms = recorded.unix_ms;
            result.started_unix_ms = recorded.unix_ms;
        }
        result.ended_unix_ms = recorded.unix_ms;
        const float voltage = loopbackvoltage(recorded.sample);
        const RunReading reading{recorded.sample, static_cast<double>(voltage), recorded.humidity};
        result.tally.add(reading);
        if (chart != nullptr) {
            chart->add(static_cast<double>(recorded.unix_ms - first_ms) / 1000.0, reading,
                       result.tally.limits());
        }
    };
    const RecordOutcome read_out = read_record_lines(shown, read, check, take);
    host_calls().close(fd);
    int status = read_out.status;
    if (read_out.stopped) {
        result.signal = signal;
        status = 128 + signal;
    } else if (status != 0) {
        error = "--from-record: " + read_out.error;
    }
    if (status == 0 && read_out.form == RecordForm::WithSource && read_out.readings != 0) {
        // The readings carry their card into the results, the simulator's mark too.
        result.card.slot = read_out.source.slot;
        if (!read_out.source.serial.empty()) {
            result.serial = read_out.source.serial;  // else the --serial given, if any
        }
        result.simulated = read_out.source.simulated;
        result.report_program = read_out.source.simulated ? "adda_test_sim" : "adda_test";
    }
    const std::int64_t span_ms = result.ended_unix_ms - result.started_unix_ms;
    result.elapsed_s = static_cast<double>(span_ms > 0 ? span_ms : 0) / 1000.0;
    return status;
}

}  // namespace adda
