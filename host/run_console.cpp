// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/run_console.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/write_fully.h"

namespace adda {

int NoScreen::read_key() {
    // Nothing in a run waits for a key; a call here is a fault of the program.
    std::fputs("adda_test: a key was asked for in an unattended run\n", stderr);
    std::abort();
}

void NoScreen::wait(unsigned ms) {
    const std::uint64_t deadline = clock_.now_us() + static_cast<std::uint64_t>(ms) * 1000;
    while (clock_.now_us() < deadline) {
        clock_.poll_until(deadline, nullptr, 0);
    }
}

void ProgressLine::show(const std::string& text) {
    if (!shown_) {
        return;
    }
    // A line as wide as the terminal would wrap, and the carriage return would then redraw
    // only its last row: the text is cut to the terminal's width, less one column.
    std::string line = text;
    struct winsize size {};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col) {
        line.resize(size.ws_col - 1U);
    }
    drawn_ = draw("\r" + line + "\x1b[K");
}

void ProgressLine::clear() {
    if (shown_ && drawn_) {
        draw("\r\x1b[K");
        drawn_ = false;
    }
}

bool ProgressLine::draw(const std::string& bytes) {
    // Only the terminal's foreground draws: a run started with & leaves the shell's prompt
    // alone, and draws again once fg brings it to the front.
    if (tcgetpgrp(fd_) != getpgrp()) {
        return false;
    }
    // SIGTTOU held back: with stty tostop, a line that goes to the background between the look
    // and the write must not stop the run.
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    // A progress line that cannot be drawn is no reason to stop the run.
    static_cast<void>(write_fully(fd_, bytes));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

}  // namespace adda
