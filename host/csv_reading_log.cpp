// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/csv_reading_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "host/host_calls.h"
#include "host/output_file.h"
#include "host/write_fully.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

namespace {

// Holds the file's flock for one step; records that cannot lock (a file system without flock)
// still write, as before.
class FileLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {
        while (host_calls().flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { host_calls().flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

// A second descriptor, for reading, on the very file that fd writes; -1 when there is none
// (a file that may be written but not read). Only the same file (device and inode) is kept,
// so a name changed since the open can show nothing else; a link put in its place is not
// followed, unless the name is the descriptor's own link in /proc (follow).
int open_for_reading(int fd, const std::string& name, bool follow = false) {
    struct stat written {};
    struct stat read {};
    const HostCalls& os = host_calls();
    const int read_fd = os.open(
        name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), 0);
    if (read_fd >= 0 && os.fstat(fd, &written) == 0 && os.fstat(read_fd, &read) == 0 &&
        written.st_dev == read.st_dev && written.st_ino == read.st_ino) {
        return read_fd;
    }
    if (read_fd >= 0) {
        os.close(read_fd);
    }
    return -1;
}

}  // namespace

std::int64_t unix_now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

CsvReadingLog::CsvReadingLog(std::string name, int fd, bool regular, WallClock now)
    : name_(std::move(name)), fd_(fd), regular_(regular), now_(std::move(now)) {}

std::unique_ptr<CsvReadingLog> CsvReadingLog::open(const std::string& path, std::string& error,
                                                   WallClock now) {
    struct stat st {};
    const int fd = open_output_file("--log", path, OutputStart::Append, st, error);
    if (fd < 0) {
        return nullptr;
    }
    std::unique_ptr<CsvReadingLog> log(
        new CsvReadingLog(path, fd, S_ISREG(st.st_mode), std::move(now)));
    if (log->regular_) {
        log->appends_ = true;  // opened O_APPEND
        log->read_fd_ = open_for_reading(fd, path);
    }
    return start(std::move(log), error);
}

std::unique_ptr<CsvReadingLog> CsvReadingLog::on_descriptor(int fd, const std::string& name,
                                                            std::string& error, WallClock now) {
    ignore_file_size_signal();
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    struct stat st {};
    if (own < 0 || host_calls().fstat(own, &st) != 0) {
        error = "--log: cannot use " + name + ": " + std::strerror(errno);
        if (own >= 0) {
            host_calls().close(own);
        }
        return nullptr;
    }
    std::unique_ptr<CsvReadingLog> log(
        new CsvReadingLog(name, own, S_ISREG(st.st_mode), std::move(now)));
    if (log->regular_) {
        const int flags = fcntl(own, F_GETFL);
        log->appends_ = flags >= 0 && (flags & O_APPEND) != 0;
        log->read_fd_ = open_for_reading(own, "/proc/self/fd/" + std::to_string(own), true);
    }
    return start(std::move(log), error);
}

std::unique_ptr<CsvReadingLog> CsvReadingLog::start(std::unique_ptr<CsvReadingLog> log,
                                                    std::string& error) {
    // A FIFO or a pipe has no size to look at: its reader gets the header first.
    if (const int err = log->append(kCsvHeader, log->regular_ ? Add::OnlyIfEmpty : Add::Always);
        err != 0) {
        error = "--log: cannot write '" + log->name_ + "': " + std::strerror(err);
        return nullptr;
    }
    // A file's first line, once there, stays: a file begun in four columns goes on in them.
    const std::string_view plain(kCsvHeaderWithoutSource);
    std::string first(plain.size(), '\0');
    ssize_t n = -1;
    if (log->read_fd_ >= 0) {
        do {
            n = host_calls().pread(log->read_fd_, first.data(), first.size(), 0);
        } while (n < 0 && errno == EINTR);
    }
    if (n == static_cast<ssize_t>(plain.size()) && first == plain) {
        log->form_ = RecordForm::WithoutSource;
    }
    return log;
}

void CsvReadingLog::name_source(std::function<std::string()> slot, std::string serial,
                                bool simulated) {
    slot_ = std::move(slot);
    source_.serial = std::move(serial);
    source_.simulated = simulated;
}

CsvReadingLog::~CsvReadingLog() {
    if (read_fd_ >= 0) {
        host_calls().close(read_fd_);
    }
    host_calls().close(fd_);
}

bool CsvReadingLog::ends_in_newline(std::int64_t size) const {
    char last = '\n';
    if (read_fd_ < 0 || size <= 0) {
        return true;
    }
    ssize_t n = 0;
    do {
        n = host_calls().pread(read_fd_, &last, 1, static_cast<off_t>(size - 1));
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
}

int CsvReadingLog::size_now(std::int64_t& size) const {
    // On an O_APPEND descriptor the seek moves nothing a write depends on: each write goes to
    // the end, and leaves the offset there, as the seek does.
    if (appends_) {
        const off_t end = host_calls().lseek(fd_, 0, SEEK_END);
        if (end < 0) {
            return errno;
        }
        size = end;
        return 0;
    }
    struct stat st {};
    if (host_calls().fstat(fd_, &st) != 0) {
        return errno;
    }
    size = st.st_size;
    return 0;
}

int CsvReadingLog::append(std::string_view line, Add add) {
    if (!regular_) {
        // A FIFO whose reader left is a failed write too, not a SIGPIPE. Lines are shorter
        // than PIPE_BUF, so each reaches the reader whole.
        return write_fully(fd_, line);
    }
    const FileLock lock(fd_);
    std::int64_t before = 0;
    if (const int err = size_now(before); err != 0) {
        return err;
    }
    if (add == Add::OnlyIfEmpty && before != 0) {
        return 0;
    }
    // The last byte is looked at only when the size is not the one this record's own last
    // line left, ending in its newline: whatever was written or cut since (another record's
    // line, a writer that does not lock, a file emptied) moved the size, and sends the look.
    // Only a file cut and written again to that very size between two readings goes unseen.
    std::string torn_end;
    std::string_view text = line;
    if (before != left_size_ && !ends_in_newline(before)) {
        torn_end = "\n";
        torn_end += line;
        text = torn_end;
    }
    left_size_ = -1;
    std::size_t done = 0;
    // A regular file raises no SIGPIPE (only a pipe or a socket whose reader left does, and
    // this descriptor is on a regular file for good), so it is not held back around the write.
    const int err = write_fully_keeping_sigpipe(fd_, text, done);
    if (err == 0) {
        left_size_ = before + static_cast<std::int64_t>(text.size());
    } else if (done > 0) {
        // Cut back only what this write added: a writer that does not lock may have appended
        // after it, and its bytes are not ours to take.
        struct stat after {};
        if (host_calls().fstat(fd_, &after) == 0 &&
            after.st_size == before + static_cast<std::int64_t>(done)) {
            while (host_calls().ftruncate(fd_, static_cast<off_t>(before)) != 0 && errno == EINTR) {
            }
        }
    }
    return err;
}

void CsvReadingLog::register_read() {
    read_at_ = now_();
}

void CsvReadingLog::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    const std::int64_t at = read_at_ ? *read_at_ : now_();
    read_at_.reset();
    line_.clear();
    append_csv_reading_line(line_, at, sample, voltage, humidity);
    if (form_ == RecordForm::WithSource) {
        if (slot_) {
            source_.slot = slot_();
        }
        append_csv_source_columns(line_, source_);
    }
    line_ += '\n';
    if (const int err = append(line_, Add::Always); err != 0) {
        throw_run_failure(exit_status::kNoAccess, "--log: writing '%s' failed: %s", name_.c_str(),
                          std::strerror(err));
    }
}

}  // namespace adda
