// SPDX-License-Identifier: GPL-2.0-or-later
// The panel drawn on the text screen grown to the terminal's size: a status line with who signs
// the results, a tile per card with its large verdict letters, the line being typed, and the
// line's counts with the store's state; the notice on a terminal smaller than 80x25. The screen
// keeps each cell's look beside the text, and is sent to a terminal as ANSI sequences: colours
// where the terminal has them, inverse video where it has not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/text_screen.h"
#include "panel/panel_model.h"

namespace adda {

// How a cell is shown: its colour (where the terminal has colours), a cell of a large letter,
// bold, inverse video.
enum class Ink : std::uint8_t { Plain = 0, Red = 1, Green = 2, Yellow = 3, Cyan = 6 };
struct Look {
    Ink ink = Ink::Plain;
    bool block = false;
    bool bold = false;
    bool inverse = false;
    bool operator==(const Look&) const = default;
};

// The smallest terminal the panel draws on.
inline constexpr int kPanelColumns = 80;
inline constexpr int kPanelRows = 25;

class PanelCanvas {
  public:
    PanelCanvas(int columns, int rows);

    void clear();
    // Text at a place (1-based), clipped at the screen's right edge; the screen's last cell is
    // never written, as a terminal would scroll.
    void put(int column, int row, std::string_view text, Look look = {});
    int columns() const { return screen_.columns(); }
    int rows() const { return screen_.rows(); }
    const TextScreen& screen() const { return screen_; }
    std::string text() const { return screen_.text(); }
    std::string row(int row) const { return screen_.row(row); }
    Look look(int column, int row) const;

  private:
    TextScreen screen_;
    std::vector<Look> looks_;
};

// What the status lines say beside the model: the station, today's figures at this station and
// the store's state, each already in words.
struct PanelStatus {
    std::string station;
    std::string today;
    std::string store;
};

// Where the tiles stand: so many side by side and so many rows of them, each this large.
struct TileGrid {
    int across = 1;
    int down = 1;
    int width = 0;
    int height = 0;
};
TileGrid tile_grid(std::size_t tiles, int columns, int rows);

// Draws the panel on the canvas (colour: whether its verdicts are shown in colours or in
// inverse video).
void draw_panel(const PanelModel& model, const PanelStatus& status, PanelCanvas& canvas);

// The canvas as the bytes that draw it on a terminal, from its top left corner: colours, or
// (colour false) inverse video and bold alone.
std::string ansi_frame(const PanelCanvas& canvas, bool colour);

// Whether the terminal named by term is taken to show colours, with NO_COLOR's value (null:
// unset); an empty NO_COLOR counts as unset.
bool terminal_has_colour(const char* term, const char* no_color);

// The large letters of word (of P, A, S, F, I, L, E, R, O) as rows of '#' and ' ', as large as
// fit in width by height; empty where they do not fit at all.
std::vector<std::string> large_letters(std::string_view word, int width, int height);

}  // namespace adda
