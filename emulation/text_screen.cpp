// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/text_screen.h"

#include <algorithm>

namespace adda {

// Keeps a grid of characters and a 1-based cursor, both driven by text written one character at a
// time. Sizes below 1 become 1 and the cursor never leaves the grid, so put can index the cells
// unchecked. Changes to the cells raise one counter; moving the cursor alone does not.
TextScreen::TextScreen(int columns, int rows)
    : columns_(std::max(columns, 1)), rows_(std::max(rows, 1)) {
    clear();
}

void TextScreen::clear() {
    cells_.assign(static_cast<std::size_t>(rows_),
                  std::string(static_cast<std::size_t>(columns_), ' '));
    ++changes_;
    column_ = 1;
    row_ = 1;
}

void TextScreen::move_to(int column, int row) {
    if (column < 1 || column > columns_ || row < 1 || row > rows_) {
        return;
    }
    column_ = column;
    row_ = row;
}

void TextScreen::line_feed() {
    if (row_ < rows_) {
        ++row_;
        return;
    }
    // Dropping the top row and adding a blank one keeps the row count, and the cursor stays on the
    // last row.
    cells_.erase(cells_.begin());
    cells_.emplace_back(static_cast<std::size_t>(columns_), ' ');
    ++changes_;
}

void TextScreen::put(char c) {
    if (c == '\n') {
        line_feed();
    } else if (c == '\r') {
        column_ = 1;
    } else {
        char& cell =
            cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)];
        if (cell != c) {
            cell = c;
            ++changes_;
        }
        if (column_ < columns_) {
            ++column_;
        } else {
            // The wrap comes as soon as the last column is filled, so a character in the bottom
            // right cell scrolls the screen at once.
            column_ = 1;
            line_feed();
        }
    }
}

void TextScreen::write(std::string_view text) {
    for (char c : text) {
        put(c);
    }
}

std::string TextScreen::row(int row) const {
    // A row outside 1 to rows_ makes at() throw; row 0 wraps to a huge index.
    return cells_.at(static_cast<std::size_t>(row - 1));
}

std::string TextScreen::text() const {
    std::string all;
    for (const std::string& line : cells_) {
        const auto end = line.find_last_not_of(' ');
        all += line.substr(0, end == std::string::npos ? 0 : end + 1);
        all += '\n';
    }
    return all;
}

}  // namespace adda
