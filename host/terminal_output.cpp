// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/terminal_output.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "host/program_name.h"
#include "host/write_fully.h"

namespace adda {

TerminalOutput::TerminalOutput(int out_fd) : out_fd_(out_fd) {
    out_.reserve(4096);
    measure();
}

bool TerminalOutput::measure() {
    struct winsize size {};
    if (ioctl(out_fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        too_small_ = false;
        return false;
    }
    columns_ = size.ws_col;
    rows_ = size.ws_row;
    too_small_ = columns_ < screen_.columns() || rows_ < screen_.rows();
    return too_small_;
}

void TerminalOutput::send(const std::string& bytes) {
    // A non-blocking terminal (or pipe) that is full for now is waited for, so that nothing of
    // the screen is lost; when the terminal is gone, what it would have shown is lost with it.
    std::size_t written = 0;
    static_cast<void>(write_fully_keeping_sigpipe(out_fd_, bytes, written));
}

void TerminalOutput::show_notice() {
    // The program goes on underneath, taking keys: the line says how to get the screen back,
    // and how to end without it.
    char text[160];
    const int n = std::snprintf(text, sizeof text,
                                "%s needs an %dx%d terminal; this one is %dx%d: enlarge the "
                                "window, or press ESC to end",
                                program_name(), screen_.columns(), screen_.rows(), columns_, rows_);
    std::string notice = "\x1b[H\x1b[2J";
    // One line at the top, which a narrow terminal wraps; cut where it would scroll.
    const std::size_t room =
        static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_) - 1;
    notice.append(text, std::min(static_cast<std::size_t>(n > 0 ? n : 0), room));
    send(notice);
    notice_shown_ = true;
    forget_shown();
}

void TerminalOutput::clear() {
    out_ += "\x1b[H\x1b[2J";
    screen_.clear();
}

void TerminalOutput::move_to(int column, int row) {
    // ESC [ row ; column H, the digits written straight in: a pass sends it before its line.
    // An int is at most 11 characters.
    char seq[32] = "\x1b[";
    char* end = std::to_chars(seq + 2, seq + 13, row).ptr;
    *end++ = ';';
    end = std::to_chars(end, end + 11, column).ptr;
    *end++ = 'H';
    out_.append(seq, static_cast<std::size_t>(end - seq));
    screen_.move_to(column, row);
}

void TerminalOutput::write(std::string_view text) {
    out_.append(text);
    screen_.write(text);
}

void TerminalOutput::bell(unsigned count) {
    flush();
    // The bell changes nothing on the screen: it sounds over the notice too.
    send(std::string(count, '\a'));
}

void TerminalOutput::flush() {
    if (too_small_) {
        // The screen kept here has it all; the terminal keeps the notice.
        out_.clear();
        if (!notice_shown_) {
            show_notice();
        }
        return;
    }
    if (shown_changes_ == screen_.changes() && shown_column_ == screen_.cursor_column() &&
        shown_row_ == screen_.cursor_row()) {
        // A pass that draws what the terminal shows already: nothing to send.
        out_.clear();
        return;
    }
    send_collected();
}

void TerminalOutput::send_collected() {
    send(out_);
    out_.clear();
    shown_changes_ = screen_.changes();
    shown_column_ = screen_.cursor_column();
    shown_row_ = screen_.cursor_row();
}

void TerminalOutput::repaint() {
    out_.clear();
    if (measure()) {
        show_notice();
        return;
    }
    notice_shown_ = false;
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
    // The terminal may show anything now: all of it is sent, also where nothing changed here.
    send_collected();
}

void TerminalOutput::finish() {
    flush();
    if (!notice_shown_) {
        return;
    }
    // The rows down to the last one written, each as a plain line that the terminal wraps.
    int last = screen_.rows();
    while (last > 0 && screen_.row(last).find_first_not_of(' ') == std::string::npos) {
        --last;
    }
    std::string lines = "\x1b[H\x1b[2J";
    for (int row = 1; row <= last; ++row) {
        std::string text = screen_.row(row);
        text.erase(text.find_last_not_of(' ') + 1);
        lines += text + "\r\n";
    }
    send(lines);
    // Whatever follows goes out as it is: the notice is not drawn over these lines again.
    notice_shown_ = false;
    too_small_ = false;
    forget_shown();
}

}  // namespace adda
