// SPDX-License-Identifier: GPL-2.0-or-later
// The panel drawn on the in-memory screen: tiles, large letters, looks, status lines, the notice.
#include "panel/panel_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace adda {
namespace {

// Builds a PanelModel by feeding it keys and card results, draws it with draw_panel on a
// PanelCanvas held in memory, and checks the characters and looks of single cells. signed_in gives
// a model with an operator, part and lot, type sends it keystrokes, and ended_set goes on to one
// tile each of pass, fail, error and still testing. A canvas must be drawn before its rows, looks
// or ansi_frame output are read. The last two tests call the colour choice and the large letters
// directly, with no model.
PanelModel signed_in(std::size_t cards) {
    PanelSetup setup;
    setup.operator_name = "ana";
    setup.part = "P-100";
    setup.lot = "L7";
    std::vector<std::string> slots;
    for (std::size_t i = 0; i < cards; ++i) {
        // Card i sits on bus i + 2, so slot 0 is 0000:02:00.0 and slot 7 is 0000:09:00.0. The bus
        // keeps its two digits only up to eight cards.
        slots.push_back("0000:0" + std::to_string(i + 2) + ":00.0");
    }
    return PanelModel(slots, setup);
}

void type(PanelModel& model, const std::string& text) {
    for (const char c : text) {
        // The cast keeps a byte above 0x7f from reaching key as a negative number where char is
        // signed.
        model.key(static_cast<unsigned char>(c));
    }
}

// The rows that hold a large letter's cells, and how many cells of that look they hold.
int block_cells(const PanelCanvas& canvas, Ink ink) {
    int cells = 0;
    for (int row = 1; row <= canvas.rows(); ++row) {
        for (int column = 1; column <= canvas.columns(); ++column) {
            const Look look = canvas.look(column, row);
            // look counts columns and rows from 1, but the row is a string indexed from 0, hence
            // column - 1.
            cells += look.block && look.ink == ink && canvas.row(row)[column - 1] == '#' ? 1 : 0;
        }
    }
    return cells;
}

PanelModel ended_set() {
    PanelModel model = signed_in(4);
    // One serial for each card, each ended by a carriage return, before the set starts on all
    // four.
    type(model, "SN1\rSN2\rSN3\rSN4\r");
    model.start_set({true, true, true, true});
    model.ended(0, TileEnd{TileState::Pass, "", "", "", ""});
    model.ended(1, TileEnd{TileState::Fail, "humidity", "75 %RH", "30 to 60 %RH",
                           "25 of 25 readings above 60 %RH"});
    model.ended(2, TileEnd{TileState::Error, "", "", "", "the card is busy"});
    // Card 3 gets a reading and no end, so its tile stays at 7 of 25 while the others show
    // results.
    model.reading(3, 7, 25, "44 %RH");
    return model;
}

TEST(PanelScreen, EachCardHasATileInSlotOrderWithItsSerialAndState) {
    PanelModel model = signed_in(4);
    type(model, "SN1\r");
    PanelCanvas canvas(80, 25);
    draw_panel(model, {"bench-3", "today: 0 units", "store: runs.db"}, canvas);
    const std::string text = canvas.text();
    // Four tiles side by side, 20 columns each.
    EXPECT_EQ(canvas.row(2).substr(0, 15), " 1 0000:02:00.0");
    // Tile n starts at string index 20 * (n - 1), so the fourth starts at 60. Its bus is 05
    // because slots start at bus 02.
    EXPECT_EQ(canvas.row(2).substr(60, 15), " 4 0000:05:00.0");
    EXPECT_EQ(canvas.row(3).substr(1, 3), "SN1");
    EXPECT_EQ(canvas.row(3).substr(21, 13), "scan a serial");
    EXPECT_EQ(canvas.row(4).substr(1, 7), "waiting");
    EXPECT_NE(canvas.row(1).find("station bench-3  operator ana  part P-100  lot L7"),
              std::string::npos);
    // rfind with position 0 matches only at the start of the row, so the prompt must begin in the
    // first column.
    EXPECT_EQ(canvas.row(23).rfind("Scan a serial: _", 0), 0u);
    EXPECT_EQ(canvas.row(24).rfind("today: 0 units", 0), 0u);
    EXPECT_EQ(canvas.row(25).rfind("store: runs.db", 0), 0u);
}

TEST(PanelScreen, VerdictsAreLargeColouredLettersWithTheWordInPlainLetters) {
    const PanelModel model = ended_set();
    PanelCanvas canvas(80, 25);
    draw_panel(model, {}, canvas);
    const std::string text = canvas.text();
    EXPECT_GT(block_cells(canvas, Ink::Green), 20);
    EXPECT_GT(block_cells(canvas, Ink::Red), 20);
    EXPECT_GT(block_cells(canvas, Ink::Yellow), 20);
    EXPECT_EQ(canvas.row(4).substr(1, 4), "PASS");
    EXPECT_EQ(canvas.row(4).substr(21, 14), "FAIL: humidity");
    EXPECT_EQ(canvas.row(4).substr(41, 5), "ERROR");
    // Column 42 counted from 1 is string index 41, the E of the ERROR checked above.
    EXPECT_EQ(canvas.look(42, 4).ink, Ink::Yellow);
    EXPECT_EQ(canvas.row(4).substr(61, 12), "testing 7/25");
    // The failed check's value and limit, and the error's line, are on their tiles.
    EXPECT_NE(text.find("humidity 75 %RH,"), std::string::npos);
    EXPECT_NE(text.find("limit 30 to 60 %RH"), std::string::npos);
    EXPECT_NE(text.find("the card is busy"), std::string::npos);
    EXPECT_NE(text.find("44 %RH"), std::string::npos);
}

TEST(PanelScreen, ALargerTerminalGetsLargerTiles) {
    const PanelModel model = ended_set();
    PanelCanvas small(80, 25);
    PanelCanvas large(160, 50);
    draw_panel(model, {}, small);
    draw_panel(model, {}, large);
    // Twice the columns and rows must give more than twice the filled cells, so extra space alone
    // between the letters would not pass.
    EXPECT_GT(block_cells(large, Ink::Green), 2 * block_cells(small, Ink::Green));
    EXPECT_EQ(large.row(2).substr(40, 15), " 2 0000:03:00.0");
}

TEST(PanelScreen, EightCardsFitAt80x25) {
    PanelModel model = signed_in(8);
    PanelCanvas canvas(80, 25);
    draw_panel(model, {}, canvas);
    const TileGrid grid = tile_grid(8, 80, 25);
    EXPECT_EQ(grid.across, 4);
    EXPECT_EQ(grid.down, 2);
    // Eight tiles make two lines of four. The second line starts grid.height rows below the first,
    // and its fourth tile again starts at index 60.
    EXPECT_EQ(canvas.row(2 + grid.height).substr(60, 15), " 8 0000:09:00.0");
}

TEST(PanelScreen, ATerminalSmallerThan80x25ShowsTheNoticeAlone) {
    const PanelModel model = ended_set();
    // One column short, one row short, and a width at which the notice has to wrap.
    for (const auto& [columns, rows] : {std::pair{79, 25}, std::pair{80, 24}, std::pair{40, 10}}) {
        PanelCanvas canvas(columns, rows);
        draw_panel(model, {}, canvas);
        const std::string size = std::to_string(columns) + "x" + std::to_string(rows);
        std::string text = canvas.text();
        // Wrapped rows are joined with spaces so that one expected sentence fits every width. This
        // needs each break to stand where a space was.
        std::replace(text.begin(), text.end(), '\n', ' ');
        EXPECT_EQ(text.find("adda_test needs an 80x25 terminal; this one is " + size +
                            ": enlarge the window"),
                  0u)
            << text;
        EXPECT_EQ(text.find("PASS"), std::string::npos);
    }
}

TEST(PanelScreen, TheFrameHasColoursOrInverseVideo) {
    const PanelModel model = ended_set();
    PanelCanvas canvas(80, 25);
    draw_panel(model, {}, canvas);
    const std::string colour = ansi_frame(canvas, true);
    const std::string plain = ansi_frame(canvas, false);
    // 32;42 is green on green and 31;41 red on red, so a # shows as a solid block. The word FAIL
    // has only a foreground colour and bold, which keeps it readable.
    EXPECT_NE(colour.find("\x1b[0;32;42m#"), std::string::npos);
    EXPECT_NE(colour.find("\x1b[0;31;41m#"), std::string::npos);
    EXPECT_NE(colour.find("\x1b[0;31;1mFAIL"), std::string::npos);
    // Without colour no 3x foreground or 4x background code may appear; inverse (7) and bold (1)
    // carry the looks instead.
    for (const char* sgr : {"\x1b[0;3", ";4"}) {
        EXPECT_EQ(plain.find(sgr), std::string::npos) << sgr;
    }
    EXPECT_NE(plain.find("\x1b[0;7m#"), std::string::npos);
    EXPECT_NE(plain.find("\x1b[0;1;7mPASS"), std::string::npos);
    // Never the last cell, which would scroll the terminal.
    EXPECT_EQ(plain.find("\x1b[25;1H"), plain.rfind("\x1b[25;1H"));
}

TEST(PanelScreen, ColourOnlyWhereTheTerminalHasItAndNoColorIsUnset) {
    struct Case {
        const char* term;
        const char* no_color;
        bool colour;
    };
    // An empty NO_COLOR counts as unset, as the tmux row shows, while "1" turns colour off even
    // for xterm. A missing TERM gives no colour.
    const Case cases[] = {
        {"xterm-256color", nullptr, true}, {"tmux-256color", "", true}, {"screen", nullptr, true},
        {"linux", nullptr, true},          {"xterm", "1", false},       {"dumb", nullptr, false},
        {"vt100", nullptr, false},         {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        // The null checks are needed because streaming a null char pointer is undefined.
        EXPECT_EQ(terminal_has_colour(c.term, c.no_color), c.colour)
            << (c.term ? c.term : "(unset)") << " NO_COLOR=" << (c.no_color ? c.no_color : "");
    }
}

TEST(PanelScreen, LargeLettersAreAsLargeAsFit) {
    struct Case {
        int width;
        int height;
        std::size_t rows;     // 0: they do not fit
        std::size_t columns;  // of the first row
    };
    // Four letters with three gaps take 4 * 3 + 3 = 15 columns in the narrow form and 4 * 5 + 3 =
    // 23 in the wide one. At 40x12 the wide form doubled would need 46, so the narrow form doubled
    // gives 30. Widths of 14 and heights of 4 are each one short of the smallest form.
    const Case cases[] = {
        {18, 5, 5, 15},    // the narrow form
        {40, 5, 5, 23},    // the wide form
        {60, 5, 5, 46},    // the wide form, twice as wide
        {40, 12, 10, 30},  // twice as high, as wide as fits
        {14, 5, 0, 0},     // too narrow for any form
        {40, 4, 0, 0},     // too low
    };
    for (const Case& c : cases) {
        const std::vector<std::string> big = large_letters("PASS", c.width, c.height);
        EXPECT_EQ(big.size(), c.rows) << c.width << "x" << c.height;
        if (!big.empty()) {
            EXPECT_EQ(big[0].size(), c.columns) << c.width << "x" << c.height;
        }
    }
    // Index 4 is the bottom row. The F keeps its blank cells there, so the letters stay aligned,
    // and a width of exactly 15 is enough.
    EXPECT_EQ(large_letters("FAIL", 15, 5)[4], "#   # # ### ###");
}

}  // namespace
}  // namespace adda
