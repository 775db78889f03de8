// SPDX-License-Identifier: GPL-2.0-or-later
// What a terminal of a given size shows for the bytes the terminal backend sends: the few ANSI
// sequences it uses (home, clear, cursor addressing) and text that wraps at the right edge.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "emulation/text_screen.h"

namespace adda {

class AnsiScreen {
  public:
    AnsiScreen(int columns, int rows) : screen_(columns, rows) {}

    // Any other sequence fails the test that sent it: the backend sends no other.
    void feed(std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            if (bytes[at] != '\x1b') {
                const std::size_t end = bytes.find('\x1b', at);
                const std::string_view text = bytes.substr(at, end - at);
                for (const char c : text) {
                    if (c != '\a') {
                        screen_.write(std::string_view(&c, 1));
                    }
                }
                at = end == std::string_view::npos ? bytes.size() : end;
                continue;
            }
            const std::size_t end = bytes.find_first_of("HJ", at);
            if (end == std::string_view::npos || bytes.substr(at, 2) != "\x1b[") {
                std::abort();
            }
            const std::string args(bytes.substr(at + 2, end - at - 2));
            if (bytes[end] == 'J') {
                if (args != "2") {
                    std::abort();
                }
                const int column = screen_.cursor_column();
                const int row = screen_.cursor_row();
                screen_.clear();
                screen_.move_to(column, row);
            } else if (args.empty()) {
                screen_.move_to(1, 1);
            } else {
                const std::size_t semicolon = args.find(';');
                screen_.move_to(std::atoi(args.c_str() + semicolon + 1), std::atoi(args.c_str()));
            }
            at = end + 1;
        }
    }
    std::string row(int row) const { return screen_.row(row); }
    std::string text() const { return screen_.text(); }
    int cursor_column() const { return screen_.cursor_column(); }
    int cursor_row() const { return screen_.cursor_row(); }

  private:
    TextScreen screen_;
};

}  // namespace adda
