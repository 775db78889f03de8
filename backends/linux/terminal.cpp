// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "backends/linux/monotonic_clock.h"

namespace adda {

namespace {

// Written once in enter(), read by the signal handlers.
int tty_fd = -1;
struct termios original {};
struct termios program_mode {};
volatile std::sig_atomic_t mode_on = 0;
volatile std::sig_atomic_t ending = 0;
volatile std::sig_atomic_t repaint_wanted = 0;
int wake_pipe[2] = {-1, -1};

// Every signal whose default action ends the process and that can be caught, besides the
// real-time ones: a closed output pipe (SIGPIPE) or a timer must give the terminal back as
// surely as Ctrl-C does.
constexpr int kEndingSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                  SIGALRM,   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Only the foreground process group may set the terminal without being stopped for it.
bool in_foreground() {
    return tty_fd >= 0 && tcgetpgrp(tty_fd) == getpgrp();
}

// A signal that the parent left ignored (nohup, trap '') stays ignored, as in shells and less.
bool ignored_at_start(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Handlers run with every other signal held, so that a continue cannot undo an ending's
// restore, and SIGTTOU cannot stop them.
void set_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

void wake_main_flow() {
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    }
}

void die_of(int sig) {
    set_handler(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void on_ending_signal(int sig) {
    ending = 1;
    if (mode_on != 0 && in_foreground()) {
        tcsetattr(tty_fd, TCSANOW, &original);
    }
    mode_on = 0;
    // Die of the same signal, so the shell sees what ended the program.
    die_of(sig);
}

void continued() {
    if (ending == 0 && in_foreground() && tcsetattr(tty_fd, TCSANOW, &program_mode) == 0) {
        mode_on = 1;
    }
    repaint_wanted = 1;
    wake_main_flow();
}

void on_stop(int /*sig*/) {
    const int saved_errno = errno;
    if (mode_on != 0 && in_foreground()) {
        tcsetattr(tty_fd, TCSANOW, &original);
    }
    mode_on = 0;
    die_of(SIGTSTP);  // stops here, and goes on after SIGCONT
    set_handler(SIGTSTP, on_stop);
    continued();
    errno = saved_errno;
}

void on_continue(int /*sig*/) {
    const int saved_errno = errno;
    continued();
    errno = saved_errno;
}

void on_resize(int /*sig*/) {
    const int saved_errno = errno;
    repaint_wanted = 1;
    wake_main_flow();
    errno = saved_errno;
}

void restore_at_exit() {
    terminal_mode::restore();
}

void handle(int sig, void (*handler)(int)) {
    if (!ignored_at_start(sig)) {
        set_handler(sig, handler);
    }
}

}  // namespace

namespace terminal_mode {

void enter(int in_fd) {
    if (mode_on != 0 || !isatty(in_fd) || tcgetattr(in_fd, &original) != 0) {
        return;
    }
    tty_fd = in_fd;
    program_mode = original;
    // Keys one at a time and unechoed; Ctrl-C, Ctrl-Z and Ctrl-\ keep their signals. Enter
    // gives 13 as on the PC, Ctrl-S/Ctrl-Q are keys, not flow control, and every byte comes
    // through whole: 8-bit characters, no parity check, no stripping.
    program_mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN));
    program_mode.c_iflag &=
        static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP | INPCK | PARMRK));
    program_mode.c_cflag = static_cast<tcflag_t>((program_mode.c_cflag & ~CSIZE) | CS8);
    // A line feed goes out as a bare line feed: one row down, same column.
    program_mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
    program_mode.c_cc[VMIN] = 1;
    program_mode.c_cc[VTIME] = 0;

    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    std::atexit(restore_at_exit);
    for (int sig : kEndingSignals) {
        handle(sig, on_ending_signal);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        handle(sig, on_ending_signal);
    }
    for (int sig : kFatalSignals) {
        handle(sig, on_ending_signal);
    }
    handle(SIGTSTP, on_stop);
    handle(SIGWINCH, on_resize);
    set_handler(SIGCONT, on_continue);
    // Started in the background, the program stops here until it is brought to the front.
    if (tcsetattr(tty_fd, TCSADRAIN, &program_mode) == 0) {
        mode_on = 1;
    }
}

void restore() {
    if (mode_on != 0 && in_foreground()) {
        tcsetattr(tty_fd, TCSADRAIN, &original);
    }
    mode_on = 0;
}

bool active() {
    return mode_on != 0;
}

int wake_fd() {
    return wake_pipe[0];
}

bool take_repaint() {
    if (repaint_wanted == 0) {
        return false;
    }
    repaint_wanted = 0;
    return true;
}

}  // namespace terminal_mode

TerminalSession::Mode::Mode() {
    terminal_mode::enter(STDIN_FILENO);
}

TerminalSession::TerminalSession() : console_(STDIN_FILENO, STDOUT_FILENO) {}

TerminalSession::~TerminalSession() {
    console_.flush();
    terminal_mode::restore();
}

TerminalConsole::TerminalConsole(int in_fd, int out_fd)
    : in_fd_(in_fd), out_fd_(out_fd), tty_(isatty(in_fd) != 0) {
    out_.reserve(4096);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // The default timer slack of 50 us would be added to every wake-up of a delay.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

TerminalConsole::~TerminalConsole() {
    TerminalConsole::flush();
    if (timer_fd_ >= 0) {
        close(timer_fd_);
    }
}

void TerminalConsole::clear() {
    out_ += "\x1b[H\x1b[2J";
    screen_.clear();
}

void TerminalConsole::move_to(int column, int row) {
    char seq[32];
    const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    if (n > 0) {
        out_.append(seq, static_cast<std::size_t>(n));
    }
    screen_.move_to(column, row);
}

void TerminalConsole::write(std::string_view text) {
    out_.append(text);
    screen_.write(text);
}

void TerminalConsole::flush() {
    std::size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;  // the terminal is gone; what it would have shown is lost with it
        }
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
}

void TerminalConsole::repaint() {
    out_ += "\x1b[H\x1b[2J";
    char seq[32];
    for (int row = 1; row <= screen_.rows(); ++row) {
        std::string text = screen_.row(row);
        text.erase(text.find_last_not_of(' ') + 1);
        if (!text.empty()) {
            const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;1H", row);
            out_.append(seq, static_cast<std::size_t>(n > 0 ? n : 0));
            out_ += text;
        }
    }
    const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", screen_.cursor_row(),
                                screen_.cursor_column());
    out_.append(seq, static_cast<std::size_t>(n > 0 ? n : 0));
    flush();
}

void TerminalConsole::input_ended() {
    flush();
    terminal_mode::restore();
    std::exit(0);
}

void TerminalConsole::read_input() {
    unsigned char buf[256];
    // From a pipe, never more than there is room for: what is not read yet waits in the pipe,
    // so a flood loses no key. A terminal's keys are gathered as typed, as the PC's were.
    std::size_t want = sizeof buf;
    if (!tty_) {
        want = std::min(want, decoder_.room());
    }
    ssize_t n = 0;
    do {
        n = ::read(in_fd_, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    if (n <= 0) {
        input_ended();
    }
    const auto arrived_us = static_cast<std::uint64_t>(monotonic_ns() / 1000);
    for (ssize_t i = 0; i < n; ++i) {
        if (tty_) {
            decoder_.feed_at(buf[i], arrived_us);
        } else {
            decoder_.pass(buf[i]);
        }
    }
    // The PC beeped for each key its full buffer could not take.
    const unsigned dropped = decoder_.take_dropped();
    if (dropped > 0) {
        out_.append(dropped, '\a');
        flush();
    }
}

void TerminalConsole::wait_for_input(std::int64_t deadline_ns, bool want_keys) {
    struct pollfd fds[3] = {};
    nfds_t count = 0;
    const bool read_keys = tty_ || (want_keys && decoder_.room() > 0);
    if (read_keys) {
        fds[count].fd = in_fd_;
        fds[count].events = POLLIN;
        ++count;
    }
    if (terminal_mode::wake_fd() >= 0) {
        fds[count].fd = terminal_mode::wake_fd();
        fds[count].events = POLLIN;
        ++count;
    }
    // A deadline is an absolute time on a timer of its own: a relative timeout would add the
    // time spent before the wait to every delay. 0 asks for what is there now.
    struct timespec timeout {};
    struct timespec* limit = nullptr;
    if (deadline_ns > 0 && timer_fd_ >= 0) {
        struct itimerspec at {};
        at.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
        at.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
        timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
        fds[count].fd = timer_fd_;
        fds[count].events = POLLIN;
        ++count;
    } else if (deadline_ns >= 0) {
        const std::int64_t left = std::max<std::int64_t>(deadline_ns - monotonic_ns(), 0);
        timeout.tv_sec = static_cast<time_t>(left / 1000000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000000);
        limit = &timeout;
    }
    const int ready = ppoll(count > 0 ? fds : nullptr, count, limit, nullptr);
    if (ready <= 0) {
        return;  // the time ran out, or a signal came and was handled
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        if (fds[i].fd == in_fd_) {
            read_input();
        } else if (fds[i].fd == timer_fd_) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
        } else {
            char drain[64];
            while (::read(fds[i].fd, drain, sizeof drain) > 0) {
            }
        }
    }
    if (terminal_mode::take_repaint()) {
        repaint();
    }
}

void TerminalConsole::wait(Clock& /*clock*/, unsigned ms) {
    flush();
    const std::int64_t deadline = monotonic_ns() + static_cast<std::int64_t>(ms) * 1000000;
    while (monotonic_ns() < deadline) {
        wait_for_input(deadline, false);
    }
}

bool TerminalConsole::key_waiting() {
    flush();
    if (!decoder_.has_key()) {
        wait_for_input(0, true);
    }
    // A pending ESC is settled before the answer: it is the ESC key or the start of a key.
    while (!decoder_.has_key() && decoder_.pending()) {
        decoder_.settle(static_cast<std::uint64_t>(monotonic_ns() / 1000));
        if (decoder_.pending()) {
            wait_for_input(static_cast<std::int64_t>(decoder_.settles_at()) * 1000, true);
        }
    }
    return decoder_.has_key();
}

int TerminalConsole::read_key() {
    flush();
    while (!decoder_.has_key()) {
        decoder_.settle(static_cast<std::uint64_t>(monotonic_ns() / 1000));
        if (decoder_.has_key()) {
            break;
        }
        wait_for_input(
            decoder_.pending() ? static_cast<std::int64_t>(decoder_.settles_at()) * 1000 : -1,
            true);
    }
    return decoder_.take_key();
}

}  // namespace adda
