// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/terminal_output.h"

#include <cstdio>

#include "backends/linux/write_fully.h"

namespace adda {

TerminalOutput::TerminalOutput(int out_fd) : out_fd_(out_fd) {
    out_.reserve(4096);
}

void TerminalOutput::clear() {
    out_ += "\x1b[H\x1b[2J";
    screen_.clear();
}

void TerminalOutput::move_to(int column, int row) {
    char seq[32];
    const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    if (n > 0) {
        out_.append(seq, static_cast<std::size_t>(n));
    }
    screen_.move_to(column, row);
}

void TerminalOutput::write(std::string_view text) {
    out_.append(text);
    screen_.write(text);
}

void TerminalOutput::bell(unsigned count) {
    out_.append(count, '\a');
    flush();
}

void TerminalOutput::flush() {
    // A non-blocking terminal (or pipe) that is full for now is waited for, so that nothing of
    // the screen is lost; when the terminal is gone, what it would have shown is lost with it.
    std::size_t written = 0;
    static_cast<void>(write_all(out_fd_, out_, written));
    out_.clear();
}

void TerminalOutput::repaint() {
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

}  // namespace adda
