// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "host/host_calls.h"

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

// Where a name leads, without following a link as its last name: the file's device and inode,
// or, when there is none, its folder's and the last name.
struct Identity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string last;  // empty: the file itself
    bool operator==(const Identity& other) const {
        return known && other.known && dev == other.dev && ino == other.ino && last == other.last;
    }
};

Identity identity_of(const std::string& path) {
    Identity id;
    struct stat st {};
    if (host_calls().lstat(path.c_str(), &st) == 0) {
        id = Identity{true, st.st_dev, st.st_ino, ""};
        return id;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!last.empty() && last != "." && last != ".." &&
        host_calls().stat(folder.c_str(), &st) == 0) {
        id = Identity{true, st.st_dev, st.st_ino, last};
    }
    return id;
}

// The file a name leads to through links; unknown for a name that leads to no file.
Identity followed_identity(const std::string& path) {
    struct stat st {};
    if (host_calls().stat(path.c_str(), &st) == 0) {
        return Identity{true, st.st_dev, st.st_ino, ""};
    }
    return Identity{};
}

// The file a name that is read leads to: through links, and standard input for "-".
Identity read_identity(const std::string& path) {
    struct stat st {};
    if (path == "-") {
        return host_calls().fstat(STDIN_FILENO, &st) == 0 ? Identity{true, st.st_dev, st.st_ino, ""}
                                                          : Identity{};
    }
    return followed_identity(path);
}

// An output and a file that is read are one when the output's name is the file, or is a link
// that leads to it.
bool writes_over(const OutputName& output, const OutputName& read) {
    const Identity file = read_identity(read.path);
    return file == identity_of(output.path) || file == read_identity(output.path);
}

bool same_file(const OutputName& a, const OutputName& b) {
    if (a.read && b.read) {
        return false;
    }
    if (a.path == b.path) {
        return true;
    }
    if (a.read || b.read) {
        return a.read ? writes_over(b, a) : writes_over(a, b);
    }
    // A link to another output's file is refused when its output opens, but the other output
    // would still write the file: a report renamed over the record the link leads to.
    return identity_of(a.path) == identity_of(b.path) ||
           followed_identity(a.path) == followed_identity(b.path);
}

}  // namespace

bool replaceable_by_rename(const char* option, const std::string& path, std::string& error) {
    struct stat st {};
    if (host_calls().lstat(path.c_str(), &st) != 0) {
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        // In a sticky folder that anyone may write (/tmp), a file that belongs to neither this
        // user nor the folder's owner is another user's report: the rename over it is refused
        // for root too, as the kernel's protected_regular refuses opening it to create.
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat in {};
        if (host_calls().stat(folder.c_str(), &in) == 0 && (in.st_mode & S_ISVTX) != 0 &&
            (in.st_mode & S_IWOTH) != 0 && st.st_uid != geteuid() && st.st_uid != in.st_uid) {
            error = std::string(option) + ": cannot write '" + path + "': " + std::strerror(EPERM);
            return false;
        }
        return true;
    }
    error = S_ISFIFO(st.st_mode) ? std::string(option) + ": '" + path + "' is a FIFO, not a file"
                                 : refused(option, path, st.st_mode);
    return false;
}

std::string same_output_file(const std::vector<OutputName>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            const OutputName& a = outputs[i];
            const OutputName& b = outputs[j];
            if (a.path.empty() || b.path.empty()) {
                continue;
            }
            if (same_file(a, b)) {
                const std::string names =
                    a.path == b.path ? "'" + a.path + "'" : "('" + a.path + "', '" + b.path + "')";
                return std::string(a.option) + " and " + b.option + " name the same file " + names +
                       ": give each a file of its own";
            }
        }
    }
    return "";
}

void ignore_file_size_signal() {
    signal(SIGXFSZ, SIG_IGN);
}

int open_output_file(const char* option, const std::string& path, OutputStart start,
                     struct stat& st, std::string& error) {
    ignore_file_size_signal();
    // What the name is, found out before any open that could have an effect: opening a
    // terminal or a serial port for writing already asserts its lines. Then the file itself is
    // opened with O_NOFOLLOW and must be the one looked at. Non-blocking, so that a FIFO with
    // no reader is ENXIO at once instead of a wait; no O_TRUNC, so that nothing is cut before
    // the checks below.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (start == OutputStart::Append) {
        flags |= O_APPEND;
    }
    int fd = -1;
    struct stat seen {};
    bool created = false;
    // A name made or removed by someone else between the look and the open is looked at again.
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        if (host_calls().lstat(path.c_str(), &seen) != 0) {
            if (errno != ENOENT) {
                break;
            }
            do {
                fd = host_calls().open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
            } while (fd < 0 && errno == EINTR);
            created = fd >= 0;
        } else if (!S_ISREG(seen.st_mode) && !S_ISFIFO(seen.st_mode)) {
            error = refused(option, path, seen.st_mode);
            return -1;
        } else {
            do {
                fd = host_calls().open(path.c_str(), flags, 0);
            } while (fd < 0 && errno == EINTR);
        }
        if (fd < 0 && errno != EEXIST && errno != ENOENT) {
            break;
        }
    }
    if (fd < 0) {
        const int err = errno;
        // ENXIO: a FIFO with no reader. ELOOP: the regular file looked at became a link.
        if (err == ENXIO && S_ISFIFO(seen.st_mode)) {
            error = refused(option, path, seen.st_mode);
        } else if (err == ELOOP) {
            error = refused(option, path, S_IFLNK);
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
        host_calls().fstat(fd, &st) != 0) {
        step = "open";
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        failed = refused(option, path, st.st_mode);
    } else if (!created && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) {
        failed = std::string(option) + ": '" + path + "' changed while it was opened";
    } else if (start == OutputStart::Truncate && S_ISREG(st.st_mode) && st.st_size != 0) {
        if (host_calls().ftruncate(fd, 0) != 0) {
            step = "empty";
        }
        st.st_size = 0;
    }
    if (step != nullptr) {
        failed =
            std::string(option) + ": cannot " + step + " '" + path + "': " + std::strerror(errno);
    }
    if (!failed.empty()) {
        host_calls().close(fd);
        error = failed;
        return -1;
    }
    return fd;
}

}  // namespace adda
