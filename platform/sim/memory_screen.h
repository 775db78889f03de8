// An in-memory text screen with a scripted keyboard.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/console.h"

class MemoryScreen : public Console {
  public:
    explicit MemoryScreen(int columns = 80, int rows = 25);

    void clear() override;
    void move_to(int column, int row) override;
    void write(std::string_view text) override;
    bool key_waiting() override { return !keys_.empty(); }
    // With no key queued the program is ended: a read that never returns would hang a test.
    int read_key() override;

    void type(std::string_view keys);
    void type_key(int code) { keys_.push_back(code); }
    std::size_t keys_left() const { return keys_.size(); }

    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int cursor_column() const { return column_; }
    int cursor_row() const { return row_; }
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
    std::deque<int> keys_;
};
