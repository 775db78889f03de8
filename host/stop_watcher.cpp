// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/stop_watcher.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace adda {

namespace {

// How often the watcher looks; a waiting signal ends the program within this.
constexpr long kLookNs = 200L * 1000L * 1000L;

// "/proc/PID/status", built without stdio (this runs in a forked signal handler).
void status_path(pid_t pid, char (&path)[48]) {
    char digits[16];
    int n = 0;
    auto left = static_cast<unsigned long>(pid);
    do {
        digits[n++] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left != 0 && n < 15);
    const char head[] = "/proc/";
    const char tail[] = "/status";
    std::size_t at = 0;
    for (std::size_t i = 0; head[i] != '\0'; ++i) {
        path[at++] = head[i];
    }
    while (n > 0) {
        path[at++] = digits[--n];
    }
    for (std::size_t i = 0; tail[i] != '\0'; ++i) {
        path[at++] = tail[i];
    }
    path[at] = '\0';
}

// The text after "name:\t" on its line of the status file, or nullptr.
const char* field(const char* text, const char* name) {
    for (const char* line = text; *line != '\0';) {
        std::size_t i = 0;
        while (name[i] != '\0' && line[i] == name[i]) {
            ++i;
        }
        if (name[i] == '\0' && line[i] == ':') {
            const char* value = line + i + 1;
            while (*value == '\t' || *value == ' ') {
                ++value;
            }
            return value;
        }
        while (*line != '\0' && *line != '\n') {
            ++line;
        }
        if (*line == '\n') {
            ++line;
        }
    }
    return nullptr;
}

std::uint64_t hex_mask(const char* text) {
    std::uint64_t mask = 0;
    if (text == nullptr) {
        return mask;
    }
    for (;; ++text) {
        const char c = *text;
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        mask = mask << 4 | static_cast<std::uint64_t>(digit);
    }
    return mask;
}

[[noreturn]] void watch(pid_t program, std::uint64_t endings) {
    char path[48];
    status_path(program, path);
    const struct timespec pause { 0, kLookNs };
    for (;;) {
        nanosleep(&pause, nullptr);
        if (getppid() != program) {
            _exit(0);  // the program is gone
        }
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            _exit(0);
        }
        char text[4096];
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) {
            _exit(0);
        }
        text[n] = '\0';
        const char* state = field(text, "State");
        if (state == nullptr || *state == 'Z' || *state == 'X') {
            _exit(0);  // ending
        }
        // Not stopped yet, or running again: the program ends the watch when it goes on.
        if (*state != 'T') {
            continue;
        }
        // Sent to the process (ShdPnd) or to its one thread (SigPnd).
        if (((hex_mask(field(text, "ShdPnd")) | hex_mask(field(text, "SigPnd"))) & endings) != 0) {
            kill(program, SIGCONT);
            _exit(0);
        }
    }
}

}  // namespace

pid_t watch_while_stopped(const sigset_t& endings) {
    std::uint64_t mask = 0;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig) {
        if (sigismember(&endings, sig) == 1) {
            mask |= std::uint64_t{1} << (sig - 1);
        }
    }
    const pid_t program = getpid();
    const int saved_errno = errno;
    // The watcher holds every signal back from its first instruction on: a kill of the whole
    // job (kill %1 in dash, kill -- -PGID) reaches the watcher too, and a watcher ended by it
    // could not continue the program, which would stay stopped with the signal waiting. It goes
    // once the program ends or goes on, or by SIGKILL.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    // _Fork, not fork: this runs in a signal handler, where fork's at-fork handlers may not.
    const pid_t watcher = _Fork();
    if (watcher != 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        errno = saved_errno;
        return watcher < 0 ? -1 : watcher;  // no watcher: a plain kill then waits for the continue
    }
    // The watcher dies with the program, holds none of its files and keeps none of its
    // handlers.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != program) {
        _exit(0);
    }
    if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
        for (int fd = 0; fd < 1024; ++fd) {
            close(fd);
        }
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &standard, nullptr);
    }
    watch(program, mask);
}

void end_watch(pid_t watcher) {
    if (watcher <= 0) {
        return;
    }
    const int saved_errno = errno;
    kill(watcher, SIGKILL);
    while (waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

}  // namespace adda
