// SPDX-License-Identifier: GPL-2.0-or-later
// The cells and cursor of a text screen, kept by the console's writing rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adda {

class TextScreen {
  public:
    explicit TextScreen(int columns = 80, int rows = 25);

    void clear();
    // Like the PC console, a position off the screen is ignored.
    void move_to(int column, int row);
    // A line feed moves one row down in the same column, a carriage return to column 1,
    // anything else is put at the cursor, which moves right, wrapping after the last column and
    // scrolling the screen up below the last row.
    void write(std::string_view text);

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int cursor_column() const { return column_; }
    int cursor_row() const { return row_; }
    // Counts what changed the cells: a character put in place of another, a clear, a scroll.
    // Two equal counts: no cell changed between them, whatever was written.
    std::uint64_t changes() const { return changes_; }
    // Row text, 1-based, trailing blanks kept (exactly columns() characters).
    std::string row(int row) const;
    // The whole screen, rows joined with '\n', trailing blanks of each row removed.
    std::string text() const;

  private:
    void put(char c);
    void line_feed();

    int columns_;
    int rows_;
    int column_ = 1;
    int row_ = 1;
    std::vector<std::string> cells_;
    std::uint64_t changes_ = 0;
};

}  // namespace adda
