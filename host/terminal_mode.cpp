// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal_mode.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "host/inherited_signals.h"
#include "host/stop_watcher.h"

namespace adda {

namespace {

// Written in enter(), read by the signal handlers.
int tty_fd = -1;
// Controlling: the process's controlling terminal, whose foreground process group alone may
// set it. Other: a terminal of another session (tcgetpgrp says ENOTTY), whose foreground
// group, if any, is not this program's to protect from: it is set and given back as found.
enum class Kind { Controlling, Other };
Kind kind = Kind::Controlling;
struct termios original {};
struct termios program_mode {};
volatile std::sig_atomic_t mode_on = 0;
volatile std::sig_atomic_t ending = 0;
volatile std::sig_atomic_t repaint_wanted = 0;
int wake_pipe[2] = {-1, -1};
// The ending signals that have the program's handler (not those the parent left ignored).
sigset_t handled_endings;
bool ttou_ignored = false;

// Every signal whose default action ends the process and that can be caught, besides the
// real-time ones: a closed output pipe (SIGPIPE) or a timer must give the terminal back as
// surely as Ctrl-C does. SIGXFSZ is not one: the program ignores it, so that a file grown to
// its limit is a failed write with a line of its own.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,  SIGPIPE,
                                  SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,  SIGVTALRM,
                                  SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};

// Whether the program may set the terminal now: on its controlling terminal only from the
// foreground process group (or when the terminal has no foreground group at all), on any
// other terminal always.
bool may_set() {
    if (tty_fd < 0) {
        return false;
    }
    if (kind == Kind::Other) {
        return true;
    }
    const pid_t foreground = tcgetpgrp(tty_fd);
    return foreground == getpgrp() || foreground == 0;
}

// In the background: another process group is the terminal's foreground. A terminal that was
// hung up (the window closed) answers with an error and has no foreground to wait for: the
// program goes on, to end.
bool in_background() {
    if (tty_fd < 0 || kind == Kind::Other) {
        return false;
    }
    const pid_t foreground = tcgetpgrp(tty_fd);
    return foreground > 0 && foreground != getpgrp();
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

// The last net for a process that a signal ends anyway: the terminal session (host/terminal.h)
// owns the restore, but a process that dies of a signal never comes back to it.
void on_ending_signal(int sig) {
    ending = 1;
    if (mode_on != 0 && may_set()) {
        tcsetattr(tty_fd, TCSANOW, &original);
    }
    mode_on = 0;
    // Die of the same signal, so the shell sees what ended the program.
    die_of(sig);
}

void on_sigtstp(int sig);

void set_ending_handlers(void (*handler)(int)) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&handled_endings, sig) == 1) {
            set_handler(sig, handler);
        }
    }
}

// Stops the process with sig, the terminal already given back. While it is stopped, the
// ending signals have their default action and are not held, and a watcher continues the
// program when one of them is sent (see stop_watcher.h), so that a plain kill ends it at once;
// on SIGCONT it takes its handlers back.
void stop_with(int sig) {
    set_ending_handlers(SIG_DFL);
    if (sig != SIGSTOP) {
        set_handler(sig, SIG_DFL);
    }
    sigset_t unheld = handled_endings;
    sigaddset(&unheld, sig);
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &unheld, &before);
    const pid_t watcher = watch_while_stopped(handled_endings);
    raise(sig);  // stops here, and goes on after SIGCONT
    // cppcheck-suppress unreachableCode ; a stop signal returns once the program is continued
    end_watch(watcher);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    set_ending_handlers(on_ending_signal);
    if (sig == SIGTSTP) {
        set_handler(SIGTSTP, on_sigtstp);
    }
}

// In the background of its controlling terminal the program sets nothing and draws nothing:
// it stops, as for a write to the terminal (SIGTTOU), until it is brought to the foreground.
// Where SIGTTOU cannot stop it (ignored, or an orphaned process group), SIGSTOP does.
void stop_until_foreground() {
    for (int attempt = 0; in_background(); ++attempt) {
        stop_with(attempt == 0 && !ttou_ignored ? SIGTTOU : SIGSTOP);
    }
}

void continued() {
    if (ending != 0) {
        return;
    }
    stop_until_foreground();
    if (ending == 0 && may_set() && tcsetattr(tty_fd, TCSANOW, &program_mode) == 0) {
        mode_on = 1;
    }
    repaint_wanted = 1;
    wake_main_flow();
}

void on_sigtstp(int /*sig*/) {
    const int saved_errno = errno;
    if (mode_on != 0 && may_set()) {
        tcsetattr(tty_fd, TCSANOW, &original);
    }
    mode_on = 0;
    stop_with(SIGTSTP);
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

// The last net for a process that ends anyway without coming back to the terminal session, its
// one owner (an exit from outside this program's flow, such as a library's): safe after the
// session gave the terminal back, when it does nothing.
void restore_at_exit() {
    terminal_mode::restore();
}

void handle(int sig, void (*handler)(int)) {
    if (!left_ignored(sig)) {
        set_handler(sig, handler);
    }
}

void take_ending(int sig) {
    if (!left_ignored(sig)) {
        sigaddset(&handled_endings, sig);
    }
}

}  // namespace

namespace terminal_mode {

void enter(int in_fd) {
    if (tty_fd >= 0 || !isatty(in_fd)) {
        return;
    }
    tty_fd = in_fd;
    errno = 0;
    if (tcgetpgrp(tty_fd) < 0 && errno == ENOTTY) {
        kind = Kind::Other;
    }
    ttou_ignored = left_ignored(SIGTTOU);
    // The ending signals are known before the program can stop, so that a plain kill ends it
    // while it waits in the background too.
    sigemptyset(&handled_endings);
    for (int sig : kEndingSignals) {
        take_ending(sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        take_ending(sig);
    }
    for (int sig : kFatalSignals) {
        take_ending(sig);
    }
    // Started in the background, the program waits here, stopped, until it is brought to the
    // foreground; only then does it read the settings it is to give back.
    stop_until_foreground();
    if (tcgetattr(tty_fd, &original) != 0) {
        tty_fd = -1;
        return;
    }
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
    set_ending_handlers(on_ending_signal);
    handle(SIGTSTP, on_sigtstp);
    handle(SIGWINCH, on_resize);
    set_handler(SIGCONT, on_continue);
    if (may_set() && tcsetattr(tty_fd, TCSADRAIN, &program_mode) == 0) {
        mode_on = 1;
    }
}

void restore() {
    if (mode_on != 0 && may_set()) {
        tcsetattr(tty_fd, TCSADRAIN, &original);
    }
    mode_on = 0;
}

bool active() {
    return mode_on != 0;
}

void forget() {
    if (tty_fd < 0) {
        return;
    }
    mode_on = 0;
    tty_fd = -1;
    set_ending_handlers(SIG_DFL);
    for (const int sig : {SIGTSTP, SIGWINCH, SIGCONT}) {
        if (!left_ignored(sig)) {
            set_handler(sig, SIG_DFL);
        }
    }
    for (int& fd : wake_pipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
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

}  // namespace adda
