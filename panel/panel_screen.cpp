// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel/panel_screen.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace adda {

namespace {

// Each letter five rows high, in a wide and a narrow form.
struct Glyph {
    char letter;
    std::array<const char*, 5> wide;
    std::array<const char*, 5> narrow;
};

// Each row string must keep its exact length, 5 characters wide and 3 narrow, because
// large_letters works out from those two numbers whether a word fits. Only '#' and ' ' may be
// used, since draw_tile paints just the '#' cells. A new word in large_word needs all its letters
// here.
constexpr Glyph kGlyphs[] = {
    {'P', {"#### ", "#   #", "#### ", "#    ", "#    "}, {"## ", "# #", "## ", "#  ", "#  "}},
    {'A', {" ### ", "#   #", "#####", "#   #", "#   #"}, {" # ", "# #", "###", "# #", "# #"}},
    {'S', {" ####", "#    ", " ### ", "    #", "#### "}, {" ##", "#  ", " # ", "  #", "## "}},
    {'F', {"#####", "#    ", "#### ", "#    ", "#    "}, {"###", "#  ", "## ", "#  ", "#  "}},
    {'I', {"#####", "  #  ", "  #  ", "  #  ", "#####"}, {"###", " # ", " # ", " # ", "###"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#####"}, {"#  ", "#  ", "#  ", "#  ", "###"}},
    {'E', {"#####", "#    ", "#### ", "#    ", "#####"}, {"###", "#  ", "## ", "#  ", "###"}},
    {'R', {"#### ", "#   #", "#### ", "#  # ", "#   #"}, {"## ", "# #", "## ", "# #", "# #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", " ### "}, {" # ", "# #", "# #", "# #", " # "}},
};

// Matches capitals exactly as the table has them; a letter that is not listed gives null, which
// the caller has to handle.
const Glyph* glyph(char letter) {
    for (const Glyph& g : kGlyphs) {
        if (g.letter == letter) {
            return &g;
        }
    }
    return nullptr;
}

// The letters of one form, each cell scale_x wide and scale_y high, a letter's gap between them.
std::vector<std::string> letters(std::string_view word, bool wide, int scale_x, int scale_y) {
    std::vector<std::string> rows(static_cast<std::size_t>(5 * scale_y));
    for (std::size_t i = 0; i < word.size(); ++i) {
        const Glyph* g = glyph(word[i]);
        for (int r = 0; r < 5; ++r) {
            const char* bits = g == nullptr ? "     " : (wide ? g->wide : g->narrow)[r];
            std::string line;
            // The gap goes before every letter but the first and is one scaled cell wide, so n
            // letters have n - 1 gaps, as large_letters counts them.
            if (i > 0) {
                line.append(static_cast<std::size_t>(scale_x), ' ');
            }
            for (const char* b = bits; *b != '\0'; ++b) {
                line.append(static_cast<std::size_t>(scale_x), *b);
            }
            // The finished line is added to scale_y neighbouring rows: with scale_y 2, glyph row 3
            // goes to output rows 6 and 7.
            for (int y = 0; y < scale_y; ++y) {
                rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(scale_y) +
                     static_cast<std::size_t>(y)] += line;
            }
        }
    }
    return rows;
}

// A marginal card shares the green of a pass. Plain also matters to draw_tile, which puts the
// state's word in inverse video only when the ink is something else.
Ink state_ink(TileState state) {
    switch (state) {
        case TileState::Pass:
        case TileState::Marginal: return Ink::Green;
        case TileState::Fail: return Ink::Red;
        case TileState::Error:
        case TileState::NoCard: return Ink::Yellow;
        default: return Ink::Plain;
    }
}

// The word the large letters spell, or none.
const char* large_word(TileState state) {
    switch (state) {
        case TileState::Pass:
        case TileState::Marginal: return "PASS";
        case TileState::Fail: return "FAIL";
        case TileState::Error: return "ERROR";
        default: return nullptr;
    }
}

// Text cut into lines of at most width characters, at spaces where it can be.
std::vector<std::string> wrapped(const std::string& text, int width) {
    std::vector<std::string> lines;
    // A width of 0 would take no characters and loop for ever, and a negative one would turn into
    // a huge unsigned number.
    if (width <= 0) {
        return lines;
    }
    const auto w = static_cast<std::size_t>(width);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t take = std::min(w, text.size() - at);
        if (at + take < text.size()) {
            // The search starts one character past the line, so a word that ends exactly at the
            // edge stays whole. "gain error" at width 4 finds the space at index 4 and takes
            // "gain"; at width 6 it finds the same space and cuts there too.
            const std::size_t space = text.rfind(' ', at + take);
            // A space at or before the line's start is no use as a cut: it belongs to an earlier
            // line or would take nothing. The line is then cut in mid-word at the full width, so
            // each pass moves forward.
            if (space != std::string::npos && space > at) {
                take = space - at;
            }
        }
        lines.push_back(text.substr(at, take));
        at += take;
        // The spaces at a cut are dropped, so the next line starts with a word and spaces at the
        // very end add no empty line.
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
    }
    return lines;
}

// The lines under the tile's word: what failed, the error's line, or the progress.
std::vector<std::string> tile_details(const Tile& tile, int width) {
    std::vector<std::string> lines;
    const auto add = [&](const std::string& text) {
        for (std::string& line : wrapped(text, width)) {
            lines.push_back(std::move(line));
        }
    };
    switch (tile.state) {
        case TileState::Fail:
            // Without a measured value there is no comparison with a limit to show, and the end's
            // own line stands alone. An empty text adds no line, as wrapped returns none for it.
            if (!tile.end.value.empty()) {
                add(tile.end.check + " " + tile.end.value + ", limit " + tile.end.limit);
            }
            add(tile.end.line);
            break;
        case TileState::Error:
            add(tile.end.line);
            add("tested again in the next set");
            break;
        case TileState::Marginal: add(tile.end.line); break;
        // A card under test has no details here; draw_tile draws its bar and last reading itself.
        default: break;
    }
    return lines;
}

// The progress bar of a card under test, width cells wide.
std::string progress_bar(const Tile& tile, int width) {
    // Two brackets and at least one cell between them.
    if (width < 3) {
        return "";
    }
    const int inside = width - 2;
    int done = 0;
    if (tile.planned > 0) {
        // Readings beyond the plan count as the plan, so done never exceeds inside and the padding
        // below stays at zero or more. With 30 of 120 readings and width 18, inside is 16 and done
        // is 30 * 16 / 120 = 4.
        done = static_cast<int>(std::min<unsigned>(tile.readings, tile.planned) *
                                static_cast<unsigned>(inside) / tile.planned);
    }
    return "[" + std::string(static_cast<std::size_t>(done), '=') +
           std::string(static_cast<std::size_t>(inside - done), ' ') + "]";
}

std::string tile_word_line(const Tile& tile) {
    if (tile.state == TileState::Empty) {
        return "";  // the serial's line says it
    }
    std::string word = tile_state_word(tile.state);
    if (tile.state == TileState::Testing) {
        word += " " + std::to_string(tile.readings);
        if (tile.planned > 0) {
            word += "/" + std::to_string(tile.planned);
        }
    } else if (tile.state == TileState::Fail && !tile.end.check.empty()) {
        word += ": " + tile.end.check;
    }
    return word;
}

void draw_tile(const Tile& tile, std::size_t index, bool selected, int x, int y, int width,
               int height, PanelCanvas& canvas) {
    const int w = width - 1;            // a column between tiles
    const int bottom = y + height - 2;  // a row between tiles
    // What is written on the tile stays on it.
    const auto put = [&canvas, x, w](int column, int at, std::string_view text, Look look = {}) {
        // Clips to the tile's own columns, as the canvas clips only at the screen's edge. With x
        // 21 and w 19, text from column 22 has room for 18 characters and ends in column 39. Rows
        // are not checked here, so the code below compares them with bottom.
        const auto room = static_cast<std::size_t>(std::max(0, x + w - column));
        canvas.put(column, at, text.substr(0, std::min(text.size(), room)), look);
    };
    const Ink ink = state_ink(tile.state);
    // The ">" marks the selected tile even where ansi_frame leaves out the inverse video because
    // the header is coloured.
    std::string head = (selected ? ">" : " ") + std::to_string(index + 1) + " " + tile.slot;
    std::string serial = tile.serial.empty() ? "scan a serial" : tile.serial;
    if (tile.attempt > 0) {
        // The run's attempt at the header's right, or, on a narrow tile, the serial's.
        const std::string attempt = "attempt " + std::to_string(tile.attempt);
        const auto beside = [&attempt](std::string& line, std::size_t room) {
            // At least one space must stay between the two texts. With w 19, a 15-character header
            // and "attempt 2" need 25 and do not fit, but an 8-character serial needs 18, just the
            // w - 1 it has.
            if (line.size() + 1 + attempt.size() > room) {
                return false;
            }
            line += std::string(room - line.size() - attempt.size(), ' ') + attempt;
            return true;
        };
        if (!beside(head, static_cast<std::size_t>(w))) {
            beside(serial, static_cast<std::size_t>(w - 1));
        }
    }
    // Padded to the full width so that the selected header's inverse video covers the whole tile,
    // not just its text; a longer header is cut.
    head.resize(static_cast<std::size_t>(w), ' ');
    put(x, y, head, Look{Ink::Cyan, false, true, selected});
    put(x + 1, y + 1, serial, Look{Ink::Plain, false, !tile.serial.empty(), false});
    put(x + 1, y + 2, tile_word_line(tile), Look{ink, false, true, ink != Ink::Plain});
    int row = y + 3;
    const std::vector<std::string> details = tile_details(tile, w - 1);
    const std::vector<std::string> notice = wrapped(tile.notice, w - 1);
    // The large letters stand at the same height on every tile: below them as many lines as
    // the tile's words need, and at least four where the tile is high enough.
    const int avail = bottom - row + 1;
    const int words = static_cast<int>(details.size() + notice.size());
    // The rows left for the large letters. With avail 17 and up to four lines of words it is 13;
    // six lines leave 11. On a low tile the reserve shrinks to avail - 5, so that the five rows of
    // the smallest letters remain if the words allow it.
    const int room = avail - std::max(words, std::min(4, avail - 5));
    if (tile.state == TileState::Testing && row <= bottom) {
        put(x + 1, row++, progress_bar(tile, w - 1));
        if (row <= bottom && !tile.last_reading.empty()) {
            put(x + 1, row++, tile.last_reading);
        }
    } else if (const char* word = large_word(tile.state); word != nullptr && room >= 5) {
        const std::vector<std::string> big = large_letters(word, w, room);
        const int usual = avail - std::min(4, avail - 5);
        // The letters are centred in the usual room, not the actual one, so more words do not move
        // them until they must. With avail 17 and 5-row letters the offset is (13 - 5) / 2 = 4,
        // for four lines of words or six; ten lines leave room 7 and push it up to 2.
        const int top = row + std::min(room - static_cast<int>(big.size()),
                                       std::max(0, (usual - static_cast<int>(big.size())) / 2));
        for (std::size_t r = 0; r < big.size(); ++r) {
            const int left = x + (w - static_cast<int>(big[r].size())) / 2;
            for (std::size_t c = 0; c < big[r].size(); ++c) {
                // Blank cells are skipped, so only the strokes get the block look.
                if (big[r][c] == '#') {
                    put(left + static_cast<int>(c), top + static_cast<int>(r), "#",
                        Look{ink, true, false, false});
                }
            }
        }
        // Skips the whole room, whatever height the letters took, which leaves just enough rows
        // down to bottom for the notice and the details.
        row += room;
    }
    // A refusal stays in sight before the details of the run before it.
    for (const std::string& line : notice) {
        // Lines that would pass the tile's bottom are dropped, the details first as they come
        // last.
        if (row <= bottom) {
            put(x + 1, row++, line, Look{Ink::Yellow, false, true, false});
        }
    }
    for (const std::string& line : details) {
        if (row <= bottom) {
            put(x + 1, row++, line);
        }
    }
}

void draw_notice(PanelCanvas& canvas) {
    const std::string notice = "adda_test needs an 80x25 terminal; this one is " +
                               std::to_string(canvas.columns()) + "x" +
                               std::to_string(canvas.rows()) + ": enlarge the window";
    int row = 1;
    for (const std::string& line : wrapped(notice, canvas.columns())) {
        canvas.put(1, row++, line);
    }
}

}  // namespace

// looks_ takes its size from screen_, so screen_ has to stay declared before it in the class.
PanelCanvas::PanelCanvas(int columns, int rows)
    : screen_(columns, rows),
      looks_(static_cast<std::size_t>(screen_.columns() * screen_.rows())) {}

void PanelCanvas::clear() {
    screen_.clear();
    std::fill(looks_.begin(), looks_.end(), Look{});
}

void PanelCanvas::put(int column, int row, std::string_view text, Look look) {
    // Text that starts outside the screen is dropped whole, even if part of it would reach inside.
    if (row < 1 || row > rows() || column < 1 || column > columns()) {
        return;
    }
    // The last row is one column shorter, which keeps the screen's last cell unwritten.
    int last = columns() - (row == rows() ? 1 : 0);
    const auto fits = static_cast<std::size_t>(std::max(0, last - column + 1));
    text = text.substr(0, std::min(text.size(), fits));
    screen_.move_to(column, row);
    screen_.write(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looks are stored row by row from 0: on 80 columns, column 3 of row 2 is at 80 + 3 - 1 =
        // 82. The text was clipped first, so a run never spills into the next row's looks.
        looks_[static_cast<std::size_t>((row - 1) * columns() + column - 1) + i] = look;
    }
}

Look PanelCanvas::look(int column, int row) const {
    if (row < 1 || row > rows() || column < 1 || column > columns()) {
        return {};
    }
    return looks_[static_cast<std::size_t>((row - 1) * columns() + column - 1)];
}

std::vector<std::string> large_letters(std::string_view word, int width, int height) {
    const auto n = static_cast<int>(word.size());
    // Tries sizes from best to worst: height first, then wide before narrow letters, then
    // double-width cells before single. "PASS" in 19 by 13 starts at scale_y 2, where even the
    // narrowest form needs 30 columns, and ends at scale 1 narrow with 4 * 3 + 3 = 15.
    for (int scale_y = height / 5; scale_y >= 1; --scale_y) {
        for (const bool wide : {true, false}) {
            const int cell = wide ? 5 : 3;
            for (const int scale_x : {2 * scale_y, scale_y}) {
                if (n * cell * scale_x + (n - 1) * scale_x <= width) {
                    return letters(word, wide, scale_x, scale_y);
                }
            }
        }
    }
    return {};
}

TileGrid tile_grid(std::size_t tiles, int columns, int rows) {
    TileGrid grid;
    // At least one tile, so that the divisions below never have a zero divisor.
    const int n = std::max(1, static_cast<int>(tiles));
    grid.across = std::min(n, 4);
    grid.down = (n + grid.across - 1) / grid.across;
    // Rows 2 to rows - 3 hold the tiles: the status line above; the typed line, the day's
    // figures and the store's state below.
    const int room = rows - 4;
    // Adds columns until each tile is at least 6 rows high or all stand in one row. On 80x25, room
    // is 21: 16 tiles start as 4 by 4 with 5 rows each, go through 5 across, still 4 down, and
    // settle at 6 across, 3 down, 13 wide and 7 high.
    while (grid.down > 1 && room / grid.down < 6 && grid.across < n) {
        ++grid.across;
        grid.down = (n + grid.across - 1) / grid.across;
    }
    grid.width = columns / grid.across;
    grid.height = room / grid.down;
    return grid;
}

void draw_panel(const PanelModel& model, const PanelStatus& status, PanelCanvas& canvas) {
    canvas.clear();
    // Below the minimum nothing but the notice is drawn; the layout further down counts on these
    // sizes.
    if (canvas.columns() < kPanelColumns || canvas.rows() < kPanelRows) {
        draw_notice(canvas);
        return;
    }
    std::string top = "adda_test panel";
    if (!status.station.empty()) {
        top += "  station " + status.station;
    }
    top += "  operator " + (model.operator_name().empty() ? "-" : model.operator_name());
    top += "  part " + (model.part().empty() ? "-" : model.part());
    top += "  lot " + (model.lot().empty() ? "-" : model.lot());
    // Padded with spaces so that the inverse bar runs across the whole screen.
    top.resize(static_cast<std::size_t>(canvas.columns()), ' ');
    canvas.put(1, 1, top, Look{Ink::Plain, false, true, true});
    // Until someone is signed in the tiles are left out, while the prompt and the lines below are
    // still drawn.
    if (model.signed_in()) {
        const TileGrid grid = tile_grid(model.tiles().size(), canvas.columns(), canvas.rows());
        for (std::size_t i = 0; i < model.tiles().size(); ++i) {
            const int x =
                1 + static_cast<int>(i % static_cast<std::size_t>(grid.across)) * grid.width;
            const int y =
                2 + static_cast<int>(i / static_cast<std::size_t>(grid.across)) * grid.height;
            draw_tile(model.tiles()[i], i, model.selected() == i, x, y, grid.width, grid.height,
                      canvas);
        }
    }
    const int typed_row = canvas.rows() - 2;
    const std::string line = model.prompt() + ": " + model.typed() + "_";
    canvas.put(1, typed_row, line, Look{Ink::Plain, false, true, false});
    if (!model.message().empty()) {
        // Two blank columns separate the message from the typed text. When the typed line leaves
        // no column for it, put drops the message.
        canvas.put(static_cast<int>(line.size()) + 3, typed_row, model.message(),
                   Look{Ink::Yellow, false, true, false});
    }
    canvas.put(1, canvas.rows() - 1, status.today);
    canvas.put(1, canvas.rows(), status.store);
}

// Every row is placed by its own cursor move, so no line breaks are sent, and an attribute
// sequence goes out only where the look changes along the row.
std::string ansi_frame(const PanelCanvas& canvas, bool colour) {
    std::string out = "\x1b[0m";
    for (int row = 1; row <= canvas.rows(); ++row) {
        out += "\x1b[" + std::to_string(row) + ";1H";
        const std::string text = canvas.row(row);
        // Starts from the plain look on each row, which holds because the attributes are reset
        // before the first row and after every row.
        Look current;
        for (int column = 1; column <= canvas.columns(); ++column) {
            if (row == canvas.rows() && column == canvas.columns()) {
                break;
            }
            const Look look = canvas.look(column, row);
            if (!(look == current)) {
                // Each sequence begins with a reset and then names the full look, so nothing
                // carries over from the previous one. A green, bold, inverse word gives 0;32;1
                // with colours and 0;1;7 without.
                std::string sgr = "\x1b[0";
                if (colour && look.ink != Ink::Plain) {
                    // The Ink values are the ANSI colour digits, so they must not be renumbered:
                    // Red is 1, giving 31 for the text and 41 for the background. A block sets
                    // both, which hides the '#' in a solid cell.
                    const int n = static_cast<int>(look.ink);
                    sgr += look.block ? ";" + std::to_string(30 + n) + ";" + std::to_string(40 + n)
                                      : ";" + std::to_string(30 + n);
                }
                if (look.bold) {
                    sgr += ";1";
                }
                // Without colours a large letter's cells are in inverse video; with them, a
                // coloured word needs none.
                const bool coloured = colour && look.ink != Ink::Plain && !look.block;
                if ((look.inverse && !coloured) || (look.block && !colour)) {
                    sgr += ";7";
                }
                out += sgr + "m";
                current = look;
            }
            out += text[static_cast<std::size_t>(column - 1)];
        }
        out += "\x1b[0m";
    }
    return out;
}

bool terminal_has_colour(const char* term, const char* no_color) {
    // NO_COLOR is checked first, so it wins over any terminal name.
    if (no_color != nullptr && *no_color != '\0') {
        return false;
    }
    if (term == nullptr) {
        return false;
    }
    const std::string name = term;
    if (name.find("color") != std::string::npos || name == "linux") {
        return true;
    }
    for (const char* prefix : {"xterm", "screen", "tmux", "rxvt", "vt220-color", "konsole",
                               "alacritty", "kitty", "foot", "st-", "gnome", "putty"}) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "xterm" and "screen.linux" pass, "vt100" does not.
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace adda
