// SPDX-License-Identifier: GPL-2.0-or-later
// What a terminal of a given size shows for the bytes the terminal backend sends: the few ANSI
// sequences it uses (home, clear, cursor addressing) and text that wraps at the right edge.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emulation/text_screen.h"

namespace adda {

class AnsiScreen {
  public:
    AnsiScreen(int columns, int rows) : screen_(columns, rows) {}

    // Any other sequence fails the test that sent it, with a message that shows it (the backend
    // sends no other); the test goes on past it.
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
            // ESC [, parameter bytes, intermediate bytes and the final byte, as a terminal reads
            // a control sequence; anything else after ESC is taken as ESC and one byte.
            std::size_t end = at + 2;
            while (end < bytes.size() && bytes[end] >= 0x30 && bytes[end] <= 0x3F) {
                ++end;
            }
            const std::size_t parameters_end = end;
            while (end < bytes.size() && bytes[end] >= 0x20 && bytes[end] <= 0x2F) {
                ++end;
            }
            if (bytes.substr(at, 2) != "\x1b[" || end >= bytes.size() || bytes[end] < 0x40 ||
                bytes[end] > 0x7E) {
                end = std::min(std::max(end, at + 2), bytes.size());
                ADD_FAILURE() << "unknown sequence " << shown(bytes.substr(at, end - at))
                              << ": the terminal backend sends ESC [ H, ESC [ 2 J and ESC [ "
                                 "row ; column H only";
                at = end;
                continue;
            }
            const std::string args(bytes.substr(at + 2, end - at - 2));
            const bool plain =
                parameters_end == end && args.find_first_not_of("0123456789;") == std::string::npos;
            const char final_byte = plain ? bytes[end] : '\0';
            if (final_byte == 'J' && args == "2") {
                const int column = screen_.cursor_column();
                const int row = screen_.cursor_row();
                screen_.clear();
                screen_.move_to(column, row);
            } else if (final_byte == 'H' && args.empty()) {
                screen_.move_to(1, 1);
            } else if (final_byte == 'H' && std::count(args.begin(), args.end(), ';') == 1) {
                const std::size_t semicolon = args.find(';');
                screen_.move_to(std::atoi(args.c_str() + semicolon + 1), std::atoi(args.c_str()));
            } else {
                ADD_FAILURE() << "unknown sequence " << shown(bytes.substr(at, end + 1 - at))
                              << ": the terminal backend sends ESC [ H, ESC [ 2 J and ESC [ "
                                 "row ; column H only";
            }
            at = end + 1;
        }
    }
    std::string row(int row) const { return screen_.row(row); }
    std::string text() const { return screen_.text(); }
    int cursor_column() const { return screen_.cursor_column(); }
    int cursor_row() const { return screen_.cursor_row(); }

  private:
    // The bytes of a sequence as a message can show them: ESC and other controls as \xHH.
    static std::string shown(std::string_view bytes) {
        std::string text;
        for (const char c : bytes) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                text += "\\x";
                text += kHex[byte >> 4];
                text += kHex[byte & 0xF];
            } else {
                text += c;
            }
        }
        return "'" + text + "'";
    }

    TextScreen screen_;
};

}  // namespace adda
