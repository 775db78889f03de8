/*
 * Keeps a text screen as rows of characters and a queue of key codes, so a program can run with no
 * terminal. Text passes through write, put and line_feed, which keep the 1-based cursor inside the
 * grid; put relies on that to index without a check.
 */
#include "platform/sim/memory_screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

MemoryScreen::MemoryScreen(int columns, int rows)
    : columns_(std::max(columns, 1)), rows_(std::max(rows, 1)) {
    MemoryScreen::clear();
}

void MemoryScreen::clear() {
    cells_.assign(static_cast<std::size_t>(rows_),
                  std::string(static_cast<std::size_t>(columns_), ' '));
    column_ = 1;
    row_ = 1;
}

void MemoryScreen::move_to(int column, int row) {
    // Like the PC console, a position off the screen is ignored.
    if (column < 1 || column > columns_ || row < 1 || row > rows_) {
        return;
    }
    column_ = column;
    row_ = row;
}

void MemoryScreen::line_feed() {
    if (row_ < rows_) {
        ++row_;
        return;
    }
    // On the bottom row the cursor stays and the text scrolls: the top row is lost.
    cells_.erase(cells_.begin());
    cells_.emplace_back(static_cast<std::size_t>(columns_), ' ');
}

void MemoryScreen::put(char c) {
    if (c == '\n') {
        // The column is kept: ab, a line feed, then cd from column 1 puts cd in column 3.
        line_feed();
    } else if (c == '\r') {
        column_ = 1;
    } else {
        cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = c;
        if (column_ < columns_) {
            ++column_;
        } else {
            // Wraps at once: filling the last column moves to the next row, and in the bottom
            // right cell it scrolls.
            column_ = 1;
            line_feed();
        }
    }
}

void MemoryScreen::write(std::string_view text) {
    for (char c : text) {
        put(c);
    }
}

int MemoryScreen::read_key() {
    if (keys_.empty()) {
        std::fputs("MemoryScreen: read_key with no key left to give\n", stderr);
        std::abort();
    }
    const int code = keys_.front();
    keys_.pop_front();
    return code;
}

void MemoryScreen::type(std::string_view keys) {
    for (char c : keys) {
        // Without the cast, a byte such as E9h would become a negative code where char is signed.
        keys_.push_back(static_cast<unsigned char>(c));
    }
}

std::string MemoryScreen::row(int row) const {
    return cells_.at(static_cast<std::size_t>(row - 1));
}

std::string MemoryScreen::text() const {
    std::string all;
    for (const std::string& line : cells_) {
        const auto end = line.find_last_not_of(' ');
        all += line.substr(0, end == std::string::npos ? 0 : end + 1);
        all += '\n';
    }
    return all;
}
