#include "platform/linux/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Written once in enter(), read by the signal handlers.
int tty_fd = -1;
struct termios original {};
struct termios program_mode {};
volatile std::sig_atomic_t mode_on = 0;

// Every signal whose default action ends the process and that can be caught: a closed output
// pipe (SIGPIPE) or a timer must give the terminal back as surely as Ctrl-C does.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// A signal that the parent left ignored (nohup, trap '') stays ignored, as in shells and less.
bool ignored_at_start(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

void on_ending_signal(int sig) {
    terminal_mode::restore();
    // Die of the same signal, so the shell sees what ended the program.
    set_handler(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void on_stop(int /*sig*/) {
    const int saved_errno = errno;
    terminal_mode::restore();
    set_handler(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Here again after SIGCONT: take the program's mode back.
    set_handler(SIGTSTP, on_stop);
    if (tty_fd >= 0 && tcsetattr(tty_fd, TCSADRAIN, &program_mode) == 0) {
        mode_on = 1;
    }
    errno = saved_errno;
}

void on_continue(int /*sig*/) {
    // Continued without having stopped through on_stop (SIGSTOP from outside, say).
    const int saved_errno = errno;
    if (tty_fd >= 0 && mode_on == 0 && tcsetattr(tty_fd, TCSADRAIN, &program_mode) == 0) {
        mode_on = 1;
    }
    errno = saved_errno;
}

void restore_at_exit() {
    terminal_mode::restore();
}

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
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
    // gives 13 as on the PC, and Ctrl-S/Ctrl-Q are keys, not flow control.
    program_mode.c_lflag &= static_cast<tcflag_t>(~(ECHO | ICANON | IEXTEN));
    program_mode.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
    // A line feed goes out as a bare line feed: one row down, same column.
    program_mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
    program_mode.c_cc[VMIN] = 1;
    program_mode.c_cc[VTIME] = 0;

    std::atexit(restore_at_exit);
    for (int sig : kEndingSignals) {
        if (!ignored_at_start(sig)) {
            set_handler(sig, on_ending_signal);
        }
    }
    for (int sig : kFatalSignals) {
        set_handler(sig, on_ending_signal);
    }
    set_handler(SIGTSTP, on_stop);
    set_handler(SIGCONT, on_continue);
    if (tcsetattr(tty_fd, TCSADRAIN, &program_mode) == 0) {
        mode_on = 1;
    }
}

void restore() {
    if (mode_on != 0 && tty_fd >= 0) {
        tcsetattr(tty_fd, TCSADRAIN, &original);
        mode_on = 0;
    }
}

bool active() {
    return mode_on != 0;
}

}  // namespace terminal_mode

void run_on_terminal(void (*program)()) {
    terminal_mode::enter(STDIN_FILENO);
    TerminalConsole console(STDIN_FILENO, STDOUT_FILENO);
    install_console(&console);
    program();
    console.flush();
    install_console(nullptr);
    terminal_mode::restore();
}

TerminalConsole::TerminalConsole(int in_fd, int out_fd)
    : in_fd_(in_fd), out_fd_(out_fd), decode_(isatty(in_fd) != 0) {
    out_.reserve(4096);
}

TerminalConsole::~TerminalConsole() {
    TerminalConsole::flush();
}

void TerminalConsole::clear() {
    out_ += "\x1b[H\x1b[2J";
}

void TerminalConsole::move_to(int column, int row) {
    char seq[32];
    const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    if (n > 0) {
        out_.append(seq, static_cast<std::size_t>(n));
    }
}

void TerminalConsole::write(std::string_view text) {
    out_.append(text);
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

void TerminalConsole::input_ended() {
    flush();
    terminal_mode::restore();
    std::exit(0);
}

bool TerminalConsole::fill(int timeout_ms) {
    struct pollfd pfd {};
    pfd.fd = in_fd_;
    pfd.events = POLLIN;
    int ready = 0;
    do {
        ready = poll(&pfd, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return false;
    }
    // Never more than the decoder can hold when each byte gives two codes: what is not read yet
    // waits in the terminal, so a flood loses no key.
    unsigned char buf[KeyDecoder::kCapacity / 2];
    ssize_t n = 0;
    do {
        n = ::read(in_fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        input_ended();
    }
    const long long arrived_ms = now_ms();
    for (ssize_t i = 0; i < n; ++i) {
        if (decode_) {
            const bool was_pending = decoder_.pending();
            decoder_.feed(buf[i]);
            if (!was_pending && decoder_.pending()) {
                pending_since_ms_ = arrived_ms;
            }
        } else {
            // Plain bytes from a pipe or file: each one is a key.
            decoder_.pass(buf[i]);
        }
    }
    return true;
}

// Settles a pending sequence once the ESC wait has run out since it began.
bool TerminalConsole::next_key_ready() {
    if (!decoder_.has_key() && decoder_.pending()) {
        const long long left = pending_since_ms_ + kEscapeWaitMs - now_ms();
        if (left <= 0 || !fill(static_cast<int>(left))) {
            decoder_.quiet();
        }
    }
    return decoder_.has_key();
}

bool TerminalConsole::key_waiting() {
    flush();
    if (!decoder_.has_key()) {
        fill(0);
    }
    while (!decoder_.has_key() && decoder_.pending()) {
        next_key_ready();
    }
    return decoder_.has_key();
}

int TerminalConsole::read_key() {
    flush();
    while (!decoder_.has_key()) {
        if (decoder_.pending()) {
            next_key_ready();
        } else {
            fill(-1);
        }
    }
    return decoder_.take_key();
}
