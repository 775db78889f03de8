// SPDX-License-Identifier: GPL-2.0-or-later
// An in-memory text screen with a scripted keyboard.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>

#include "emulation/text_screen.h"
#include "services/console.h"

namespace adda {

// Thrown by read_key when the test gave no more keys.
struct OutOfKeys : std::runtime_error {
    OutOfKeys() : std::runtime_error("MemoryScreen: read_key with no key left to give") {}
};

class MemoryScreen : public Console {
  public:
    explicit MemoryScreen(int columns = 80, int rows = 25) : screen_(columns, rows) {}

    void clear() override { screen_.clear(); }
    void move_to(int column, int row) override { screen_.move_to(column, row); }
    void write(std::string_view text) override { screen_.write(text); }
    bool key_waiting() override { return !keys_.empty(); }
    // With no key queued, the test that asked fails (an exception ends it; the other tests
    // run on): a read that never returns would hang it.
    int read_key() override;
    // A screen with no clock: a delay passes at once.
    void wait(unsigned /*ms*/) override {}

    void type(std::string_view keys);
    void type_key(int code) { keys_.push_back(code); }
    std::size_t keys_left() const { return keys_.size(); }

    int columns() const { return screen_.columns(); }
    int rows() const { return screen_.rows(); }
    int cursor_column() const { return screen_.cursor_column(); }
    int cursor_row() const { return screen_.cursor_row(); }
    std::string row(int row) const { return screen_.row(row); }
    std::string text() const { return screen_.text(); }

  private:
    TextScreen screen_;
    std::deque<int> keys_;
};

}  // namespace adda
