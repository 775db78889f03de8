// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/host_calls.h"
#include "host/output_file.h"
#include "host/write_fully.h"

namespace adda {

namespace {

// A new, hidden file beside path (".NAME.XXXXXX"), open for writing; -1 with error set. A NAME
// too long for the dot and the suffix beside it within NAME_MAX is cut to fit.
int temp_file_beside(const char* option, const std::string& path, std::string& temp,
                     std::string& error) {
    const auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    constexpr std::string_view suffix = ".XXXXXX";
    base.resize(std::min<std::size_t>(base.size(), NAME_MAX - 1 - suffix.size()));
    temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
           std::string(suffix);
    const int fd = host_calls().mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && slash != std::string::npos) {
        // A report's folder is not made for it: the name may hold a typo.
        error = std::string(option) + ": cannot write '" + path + "': the folder '" +
                path.substr(0, std::max<std::size_t>(slash, 1)) + "' does not exist";
    } else if (fd < 0) {
        error = std::string(option) + ": cannot write a new file beside '" + path +
                "': " + std::strerror(errno);
    }
    return fd;
}

// Puts the folder that holds path on the disk, so that a rename into it is there after a power
// loss too; 0 or an errno value. A folder that may be written but not read cannot be opened to
// be synced, and a file system that cannot sync a folder (EINVAL) keeps it as it may: neither is
// a failure of the report.
int sync_folder_of(const std::string& path) {
    const HostCalls& os = host_calls();
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = -1;
    do {
        fd = os.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 0;
    }
    const int err = os.fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    os.close(fd);
    return err;
}

}  // namespace

bool write_file_by_rename(const char* option, const std::string& path, std::string_view text,
                          std::string& error) {
    return write_file_by_rename(
        option, path, [text](const PieceWriter& put) { return put(text); }, error);
}

bool write_file_by_rename(const char* option, const std::string& path,
                          const std::function<bool(const PieceWriter& put)>& write,
                          std::string& error) {
    // What FILE is, before anything is made beside it: a rename would replace the entry itself,
    // and a report must never take the place of a device, a FIFO or a link.
    if (!replaceable_by_rename(option, path, error)) {
        return false;
    }
    std::string temp;
    const int fd = temp_file_beside(option, path, temp, error);
    if (fd < 0) {
        return false;
    }
    const HostCalls& os = host_calls();
    // As a file created with open(2) would be: 0666 less the umask.
    const mode_t mask = umask(0);
    umask(mask);
    int err = os.fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (err == 0) {
        const bool written = write([&err, fd](std::string_view piece) {
            err = err == 0 ? write_fully(fd, piece) : err;
            return err == 0;
        });
        if (!written && err == 0) {
            // What was to be written could not be had: the writer said why.
            os.close(fd);
            os.unlink(temp.c_str());
            return false;
        }
    }
    if (err == 0 && os.fsync(fd) != 0) {
        err = errno;
    }
    if (os.close(fd) != 0 && err == 0) {
        err = errno;
    }
    // Looked at again just before the rename: something put there while the report was written
    // is left as it is.
    if (err == 0 && !replaceable_by_rename(option, path, error)) {
        os.unlink(temp.c_str());
        return false;
    }
    if (err == 0 && os.rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        os.unlink(temp.c_str());
    } else {
        // The report's bytes are on the disk (the fsync above), its new name only once the
        // folder is: until then a power loss could bring the older report back.
        err = sync_folder_of(path);
    }
    if (err != 0) {
        error = std::string(option) + ": cannot write '" + path + "': " + std::strerror(err);
        return false;
    }
    return true;
}

bool remove_older_report(const std::string& path) {
    struct stat st {};
    const HostCalls& os = host_calls();
    if (path.empty() || os.lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid()) {
        return false;
    }
    return os.unlink(path.c_str()) == 0;
}

void ReplacedReport::remove_older(std::string& error) const {
    if (!started_ && remove_older_report(path_)) {
        error += " (the older report there was removed)";
    }
}

bool ReplacedReport::start(std::string_view text, std::string& error) {
    if (!wanted() || on_stdout()) {
        return true;
    }
    started_ = write_file_by_rename(option_, path_, text, error);
    if (!started_) {
        remove_older(error);
    }
    return started_;
}

bool ReplacedReport::finish(std::string_view text, std::string& error) {
    if (!wanted()) {
        return true;
    }
    if (on_stdout()) {
        if (const int err = write_fully(STDOUT_FILENO, text); err != 0) {
            error = std::string(option_) +
                    " -: writing the report to stdout failed: " + std::strerror(err);
            return false;
        }
        return true;
    }
    if (!write_file_by_rename(option_, path_, text, error)) {
        // The started report, where there is one, says that the run did not finish.
        remove_older(error);
        return false;
    }
    return true;
}

std::string serial_file_name(std::string_view serial) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
        const auto byte = static_cast<unsigned char>(serial[i]);
        if (byte == '/' || byte == '%' || byte < 0x20 || byte >= 0x7F || (i == 0 && byte == '.')) {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        } else {
            name += static_cast<char>(byte);
        }
    }
    return name;
}

UnitReportPaths unit_report_paths(const std::string& dir, std::string_view serial,
                                  std::string_view uuid) {
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    if (base != "/") {
        base += '/';
    }
    base += serial_file_name(serial);
    base += '-';
    base += uuid;
    return {base + ".html", base + ".xml"};
}

bool check_report_folder(const std::string& dir, std::string& error) {
    const HostCalls& calls = host_calls();
    struct stat st {};
    if (calls.stat(dir.c_str(), &st) != 0) {
        error = "reports: '" + dir + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "reports: '" + dir + "' is not a folder";
        return false;
    }
    if (calls.faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = "reports: cannot write in '" + dir + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace adda
