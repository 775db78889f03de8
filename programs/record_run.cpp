// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/record_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/csv_reading_log.h"
#include "services/exit_status.h"

namespace adda {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int read_record(const std::string& path, RunResult& result, RunChart* chart, std::string& error) {
    // A FIFO is read as it comes; a device, which may never end, or a folder is no record.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        error = "--from-record: cannot open '" + path + "': " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return exit_status::kNoAccess;
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        close(fd);
        error = "--from-record: '" + path + "' is not a file";
        return exit_status::kNoAccess;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd, "r"));
    if (!file) {
        close(fd);
        error = "--from-record: cannot read '" + path + "': " + std::strerror(errno);
        return exit_status::kNoAccess;
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::uint64_t number = 0;
    std::int64_t first_ms = 0;
    int status = 0;
    ssize_t length = 0;
    while ((length = getline(&buffer, &capacity, file.get())) >= 0) {
        ++number;
        std::string_view line(buffer, static_cast<std::size_t>(length));
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        const std::string_view header(kCsvHeader, std::strlen(kCsvHeader) - 1);
        if (number == 1) {
            if (line != header) {
                error = "--from-record: '" + path + "' line 1 is not the record's header '" +
                        std::string(header) + "'";
                status = exit_status::kMisuse;
                break;
            }
            continue;
        }
        RecordedReading recorded;
        if (!parse_csv_reading_line(line, recorded)) {
            error = "--from-record: '" + path + "' line " + std::to_string(number) +
                    " is not a reading (time,sample,voltage,humidity)";
            status = exit_status::kMisuse;
            break;
        }
        if (result.tally.readings() == 0) {
            first_ms = recorded.unix_ms;
            result.started_unix_ms = recorded.unix_ms;
        }
        result.ended_unix_ms = recorded.unix_ms;
        // The value line's voltage is the sample over 512 in single precision, which is exact.
        const RunReading reading{recorded.sample,
                                 static_cast<double>(static_cast<float>(recorded.sample) / 512.0f),
                                 recorded.humidity};
        result.tally.add(reading);
        if (chart != nullptr) {
            chart->add(static_cast<double>(recorded.unix_ms - first_ms) / 1000.0, reading);
        }
    }
    if (status == 0 && std::ferror(file.get()) != 0) {
        error = "--from-record: cannot read '" + path + "': " + std::strerror(errno);
        status = exit_status::kNoAccess;
    }
    std::free(buffer);
    const std::int64_t span_ms = result.ended_unix_ms - result.started_unix_ms;
    result.elapsed_s = static_cast<double>(span_ms > 0 ? span_ms : 0) / 1000.0;
    return status;
}

}  // namespace adda
