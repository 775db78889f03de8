// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal.h"

#include <unistd.h>

namespace adda {

namespace {

// Ties the console to the terminal's settings: a session enters the program's mode before its
// console is built, and gives the settings back once. The console sends its held output before it
// looks for a key or waits.
class ProcessTerminalSettings : public TerminalSettings {
  public:
    void enter(int in_fd) override { terminal_mode::enter(in_fd); }
    void restore() override { terminal_mode::restore(); }
    bool active() const override { return terminal_mode::active(); }
};

}  // namespace

TerminalSettings& process_terminal_settings() {
    static ProcessTerminalSettings settings;
    return settings;
}

TerminalSession::Mode::Mode(TerminalSettings& terminal, int in_fd) : settings(terminal) {
    settings.enter(in_fd);
}

TerminalSession::TerminalSession(PollClock& clock, TerminalSettings& settings, int in_fd,
                                 int out_fd)
    : mode_(settings, in_fd), console_(in_fd, out_fd, clock) {}

TerminalSession::~TerminalSession() {
    if (given_back_) {
        return;
    }
    // Finished while the program's mode still holds; console_'s own destructor flushes only after
    // this body, once the settings are back.
    console_.finish();
    mode_.settings.restore();
}

bool TerminalSession::give_back_after_failure() {
    console_.flush();
    // Asked before the restore, so the answer tells the mode at the failure; a second call flushes
    // again but restores nothing.
    const bool was_raw = mode_.settings.active();
    if (!given_back_) {
        given_back_ = true;
        mode_.settings.restore();
    }
    return was_raw;
}

// output_ must be declared before input_, which keeps a reference to it for bells and repaints.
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
