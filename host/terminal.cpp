// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal.h"

#include <unistd.h>

namespace adda {

TerminalSession::Mode::Mode() {
    terminal_mode::enter(STDIN_FILENO);
}

TerminalSession::TerminalSession(PollClock& clock) : console_(STDIN_FILENO, STDOUT_FILENO, clock) {}

TerminalSession::~TerminalSession() {
    console_.finish();
    terminal_mode::restore();
}

TerminalConsole::TerminalConsole(int in_fd, int out_fd, PollClock& clock)
    : output_(out_fd), input_(in_fd, clock, output_) {}

TerminalConsole::~TerminalConsole() {
    output_.flush();
}

bool TerminalConsole::key_waiting() {
    output_.flush();
    return input_.key_waiting();
}

int TerminalConsole::read_key() {
    output_.flush();
    return input_.read_key();
}

void TerminalConsole::wait(unsigned ms) {
    output_.flush();
    input_.wait(ms);
}

}  // namespace adda
