// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/csv_reading_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "backends/linux/die.h"
#include "backends/linux/exit_status.h"
#include "backends/linux/write_fully.h"

namespace adda {

namespace {

// Turns readings into timestamped CSV lines and appends them to a descriptor that the log owns.
// Both factories look at the descriptor with fstat to decide on the header, and hand out a log
// only if that header could be written. From then on record stamps each line with the wall clock
// and sends it through append to write_fully. The factories report failure to their caller, while
// a failure in record ends the program.
std::int64_t unix_now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string csv_reading_line(std::int64_t unix_ms, std::int16_t sample, double voltage,
                             std::int16_t humidity) {
    // The time is split into whole seconds for gmtime_r and a remainder for the fraction: 1500
    // gives second 1 and prints as 00:00:01.500Z.
    const auto seconds = static_cast<time_t>(unix_ms / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char line[96];
    const int n =
        std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ,%d,%.5f,%d",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec, static_cast<int>(unix_ms % 1000), sample, voltage, humidity);
    return std::string(line, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::unique_ptr<CsvReadingLog> CsvReadingLog::open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The reason is taken from errno before close, which could overwrite it.
        error = "--log: cannot open '" + path + "': " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    // The log owns fd from here on, so the early return below closes it through the destructor.
    std::unique_ptr<CsvReadingLog> log(new CsvReadingLog(path, fd));
    int err = 0;
    if (st.st_size == 0 && !log->append(kCsvHeader, err)) {
        error = "--log: cannot write '" + path + "': " + std::strerror(err);
        return nullptr;
    }
    return log;
}

std::unique_ptr<CsvReadingLog> CsvReadingLog::on_descriptor(int fd, const std::string& name,
                                                            std::string& error) {
    // The duplicate gets a number of 3 or more and is closed on exec. The destructor closes only
    // this duplicate, so the caller's descriptor stays open.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    struct stat st {};
    if (own < 0 || fstat(own, &st) != 0) {
        error = "--log: cannot use " + name + ": " + std::strerror(errno);
        if (own >= 0) {
            close(own);
        }
        return nullptr;
    }
    std::unique_ptr<CsvReadingLog> log(new CsvReadingLog(name, own));
    int err = 0;
    // The size tells something only for a regular file, so a pipe or terminal gets the header each
    // time, while output appended to a file with lines in it gets no second one.
    if ((!S_ISREG(st.st_mode) || st.st_size == 0) && !log->append(kCsvHeader, err)) {
        error = "--log: cannot write " + name + ": " + std::strerror(err);
        return nullptr;
    }
    return log;
}

CsvReadingLog::~CsvReadingLog() {
    close(fd_);
}

// A FIFO whose reader left is a failed write too, not a SIGPIPE.
bool CsvReadingLog::append(const std::string& text, int& err) {
    err = write_fully(fd_, text);
    return err == 0;
}

void CsvReadingLog::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    int err = 0;
    // The line end is joined on first, so that line and end go out in a single append.
    if (!append(csv_reading_line(unix_now_ms(), sample, voltage, humidity) + "\n", err)) {
        exit_with_message(exit_status::kNoAccess, "--log: writing '%s' failed: %s", path_.c_str(),
                          std::strerror(err));
    }
}

}  // namespace adda
