// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's panel as a pure model: the sign-in, one tile per card in slot order, the
// serials scanned into them, the set that tests them and each tile's verdict. Fed with key
// codes and the cards' news; it draws nothing and starts nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace adda {

// When a set starts: on Enter (key), or as soon as every card has a serial (auto).
enum class PanelStart { Key, Auto };

enum class TileState {
    Empty,      // no serial yet: "scan a serial"
    Ready,      // a serial, waiting for the set to start
    Testing,    // its card runs
    Pass,       // the store holds its pass
    Marginal,   // a pass inside a limit but outside its band
    Fail,       // a check failed: its check, value and limit
    Error,      // the card could not be tested to its end: its line
    NoCard,     // the card is not on the bus (removed)
    NotTested,  // a set ran without a serial in this slot
};

// How a card's run came out, as the tile shows it.
struct TileEnd {
    TileState state = TileState::Error;
    std::string check;  // the failed check ("humidity")
    std::string value;  // its measured value with its unit ("43.0 %RH")
    std::string limit;  // its limit ("60 to 70 %RH")
    std::string line;   // the failure's words, or the error's line
};

struct Tile {
    std::string slot;
    std::string serial;
    TileState state = TileState::Empty;
    // A refused scan, or the question a unit that passed before asks; empty: none.
    std::string notice;
    // The serial that passed before and waits for its second scan to be retested.
    std::string retest_serial;
    int attempt = 0;  // the store's attempt number of the run under way or ended; 0: not known
    unsigned readings = 0;
    unsigned planned = 0;  // 0: a run for a time, not a count
    std::string last_reading;
    TileEnd end;
};

// The configuration the panel runs with.
struct PanelSetup {
    PanelStart start = PanelStart::Key;
    // The pattern serials must match (shown on a refusal) and its check; no check: any serial.
    std::string pattern;
    std::function<bool(const std::string&)> matches;
    // Whether the store holds a pass of this serial of the part.
    std::function<bool(const std::string&)> passed_before;
    // Checks a typed name or serial (printable, not too long); false with a one-line error.
    std::function<bool(const std::string&, std::string&)> valid_name;
    // Who runs the station, and the units' part and lot; those empty are asked at sign-in.
    std::string operator_name;
    std::string part;
    std::string lot;
};

// The PC's keys the model takes: plain codes as they come, and the special keys' scan codes.
namespace panel_keys {
inline constexpr int kEnter = 13;
inline constexpr int kEscape = 27;
inline constexpr int kBackspace = 8;
inline constexpr int kRubout = 127;
inline constexpr int kUp = 72;
inline constexpr int kDown = 80;
inline constexpr int kLeft = 75;
inline constexpr int kRight = 77;
inline constexpr int kDelete = 83;
}  // namespace panel_keys

class PanelModel {
  public:
    PanelModel(std::vector<std::string> slots, PanelSetup setup);

    // What a key asks of the driver.
    enum class Action { None, StartSet, Leave };
    Action key(int code);
    Action special_key(int scan);

    // The tiles up and down the screen: how many stand side by side.
    void set_columns(std::size_t columns) { columns_ = columns == 0 ? 1 : columns; }

    // The set starts: the tiles with a serial (and the ones that ended in an error or with no
    // card, tested again) whose card is present are tested, and returned; a tile without a
    // serial says it is not tested, a card not present says so and keeps its serial.
    std::vector<std::size_t> start_set(const std::vector<bool>& present);
    // A card's news while it runs, and its end.
    void started(std::size_t tile, int attempt);
    void reading(std::size_t tile, unsigned readings, unsigned planned, std::string text);
    void ended(std::size_t tile, TileEnd end);
    bool set_running() const;

    const std::vector<Tile>& tiles() const { return tiles_; }
    std::optional<std::size_t> selected() const { return selected_; }
    bool signed_in() const { return asking_ == kSignedIn; }
    bool confirming_leave() const { return confirming_; }
    // What the typed line is for, and what it holds so far.
    std::string prompt() const;
    const std::string& typed() const { return typed_; }
    // The last word to the operator that belongs on no tile; empty: none.
    const std::string& message() const { return message_; }
    const std::string& operator_name() const { return setup_.operator_name; }
    const std::string& part() const { return setup_.part; }
    const std::string& lot() const { return setup_.lot; }

  private:
    static constexpr int kSignedIn = 3;
    Action enter();
    Action sign_in_line(const std::string& line);
    Action scan(const std::string& serial, bool unreadable);
    void clear_selected();
    void select(std::size_t tile);
    void move_selection(long by);
    std::optional<std::size_t> scan_target() const;
    bool holds_next_serial(const Tile& tile) const;
    bool every_card_ready() const;
    void next_sign_in();
    std::string* sign_in_field(int field);

    std::vector<Tile> tiles_;
    PanelSetup setup_;
    std::optional<std::size_t> selected_;
    // A number key typed on an empty line selects its tile; the selection before it comes back
    // when the line goes on (a serial that begins with a digit).
    bool number_selected_ = false;
    std::optional<std::size_t> selected_before_;
    std::size_t columns_ = 4;
    // The sign-in's field asked (0 operator, 1 part, 2 lot), kSignedIn once done.
    int asking_ = 0;
    bool confirming_ = false;
    std::string typed_;
    // The line being typed held a key no serial or name holds: it is refused at its Enter.
    bool unreadable_ = false;
    std::string message_;
    // Serials that passed on this panel, for a store that could not be asked.
    std::vector<std::string> passed_here_;
};

// The word a tile's state is shown with in plain letters ("PASS (marginal)").
std::string tile_state_word(TileState state);

}  // namespace adda
