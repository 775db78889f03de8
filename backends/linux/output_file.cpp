// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace adda {

namespace {

// What the name is, for the line of a refused open; empty when lstat cannot tell.
std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    return "";
}

std::string refused(const char* option, const std::string& path, mode_t mode) {
    const std::string head = std::string(option) + ": '" + path + "' is ";
    if (S_ISLNK(mode)) {
        return head + "a symbolic link: name the file itself";
    }
    if (S_ISFIFO(mode)) {
        return head + "a FIFO with no reader: start its reader first";
    }
    return head + kind_of(mode) + ", not a file";
}

}  // namespace

void ignore_file_size_signal() {
    signal(SIGXFSZ, SIG_IGN);
}

int open_output_file(const char* option, const std::string& path, OutputStart start,
                     struct stat& st, std::string& error) {
    ignore_file_size_signal();
    // Non-blocking, so that a FIFO with no reader is ENXIO at once instead of a wait; no
    // O_TRUNC, so that nothing is cut before the checks below.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (start == OutputStart::Append) {
        flags |= O_APPEND;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat named {};
        // ELOOP is a link as the last name; ENXIO a FIFO with no reader, or a socket; EISDIR a
        // directory. lstat only words the line: the open has already refused.
        if ((err == ELOOP || err == ENXIO || err == EISDIR) && lstat(path.c_str(), &named) == 0 &&
            !kind_of(named.st_mode).empty()) {
            error = refused(option, path, named.st_mode);
        } else {
            error = std::string(option) + ": cannot open '" + path + "': " + std::strerror(err);
        }
        return -1;
    }
    // Which step failed ("open", "empty"), and how; or the refusal of what the name is. The
    // descriptor blocks again before it is looked at: one refused is closed at once anyway.
    const char* step = nullptr;
    std::string failed;
    const int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0 ||
        fstat(fd, &st) != 0) {
        step = "open";
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        failed = refused(option, path, st.st_mode);
    } else if (start == OutputStart::Truncate && S_ISREG(st.st_mode) && st.st_size != 0) {
        if (ftruncate(fd, 0) != 0) {
            step = "empty";
        }
        st.st_size = 0;
    }
    if (step != nullptr) {
        failed =
            std::string(option) + ": cannot " + step + " '" + path + "': " + std::strerror(errno);
    }
    if (!failed.empty()) {
        close(fd);
        error = failed;
        return -1;
    }
    return fd;
}

}  // namespace adda
