// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel/panel_model.h"

#include <algorithm>
#include <utility>

namespace adda {

namespace {

// Turns key codes into sign-in answers, serials in tiles and requests to the caller, and the
// cards' news into tile states. Printable keys gather in typed_ until Enter hands the line to the
// sign-in or, once that is done, to a tile. Whether a set runs, where a scan lands and whether a
// set may start by itself are worked out from the tile states at each call, not stored. Returning
// StartSet changes no tile: start_set() moves tiles to Testing, and started(), reading() and
// ended() then act on Testing tiles alone.
constexpr const char* kSignInPrompts[] = {"Operator (type or scan the badge)", "Part", "Lot"};
constexpr const char* kSignInNames[] = {"the operator", "the part", "the lot"};

// Accepts 0x20 to 0x7E, so DEL, control codes, negative codes and bytes from 0x80 up fail; what
// passes fits a char when key() stores it.
bool is_printable(int code) {
    return code >= 0x20 && code < 0x7F;
}

constexpr const char* kUnreadableLine =
    "the line held a character that is not printable ASCII: nothing taken";

}  // namespace

std::string tile_state_word(TileState state) {
    switch (state) {
        case TileState::Empty: return "scan a serial";
        case TileState::Ready: return "waiting";
        case TileState::Testing: return "testing";
        case TileState::Pass: return "PASS";
        case TileState::Marginal: return "PASS (marginal)";
        case TileState::Fail: return "FAIL";
        case TileState::Error: return "ERROR";
        case TileState::NoCard: return "no card";
        case TileState::NotTested: return "not tested: no serial";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "";
}

PanelModel::PanelModel(std::vector<std::string> slots, PanelSetup setup)
    : setup_(std::move(setup)) {
    for (std::string& slot : slots) {
        Tile tile;
        tile.slot = std::move(slot);
        tiles_.push_back(std::move(tile));
    }
    // Fields the setup already fills are skipped: with operator and lot given, the part alone is
    // asked.
    next_sign_in();
}

std::string* PanelModel::sign_in_field(int field) {
    switch (field) {
        case 0: return &setup_.operator_name;
        case 1: return &setup_.part;
        case 2: return &setup_.lot;
        default: return nullptr;
    }
}

// Stops at the first empty field or at kSignedIn. The bound is tested first because
// sign_in_field() gives a null pointer past the lot.
void PanelModel::next_sign_in() {
    while (asking_ < kSignedIn && !sign_in_field(asking_)->empty()) {
        ++asking_;
    }
}

std::string PanelModel::prompt() const {
    if (confirming_) {
        return "Leave the panel? Y leaves, any other key stays";
    }
    if (asking_ < kSignedIn) {
        return kSignInPrompts[asking_];
    }
    if (selected_) {
        // Slots are counted from 1 for the operator and from 0 in tiles_.
        return "Scan a serial for slot " + std::to_string(*selected_ + 1);
    }
    return "Scan a serial";
}

bool PanelModel::set_running() const {
    return std::any_of(tiles_.begin(), tiles_.end(),
                       [](const Tile& tile) { return tile.state == TileState::Testing; });
}

// A tile that holds a serial for the next set: one scanned since, or one to be tried again.
bool PanelModel::holds_next_serial(const Tile& tile) const {
    // Testing counts as held, so a scan made during a set goes past the running tiles to one that
    // has ended. Pass, Marginal and Fail do not count, so the next scan may replace them.
    return tile.state == TileState::Ready || tile.state == TileState::Testing ||
           ((tile.state == TileState::Error || tile.state == TileState::NoCard) &&
            !tile.serial.empty());
}

std::optional<std::size_t> PanelModel::scan_target() const {
    if (selected_) {
        return selected_;
    }
    // With no selection the lowest slot that holds nothing for the next set is filled first.
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        if (!holds_next_serial(tiles_[i])) {
            return i;
        }
    }
    return std::nullopt;
}

// Every card has its serial for the next set: one scanned since, or one kept to be tried
// again (a card that was busy or gone), and at least one scanned.
bool PanelModel::every_card_ready() const {
    bool any = false;
    for (const Tile& tile : tiles_) {
        // An absent card with no serial must not hold back the automatic start for the others.
        if (tile.state == TileState::NoCard && tile.serial.empty()) {
            continue;
        }
        if (!holds_next_serial(tile)) {
            return false;
        }
        // Without a newly scanned tile, serials kept from errors alone would count as a ready set.
        any = any || tile.state == TileState::Ready;
    }
    return any;
}

void PanelModel::select(std::size_t tile) {
    if (tile < tiles_.size()) {
        selected_ = tile;
    }
}

void PanelModel::move_selection(long by) {
    if (tiles_.empty()) {
        return;
    }
    const long count = static_cast<long>(tiles_.size());
    // Signed arithmetic lets a step go below 0 before the clamp. With six tiles in four columns,
    // down from index 3 gives 7, clamped to 5. With no selection, a forward step lands on the
    // first tile and a backward one on the last.
    long at = selected_ ? static_cast<long>(*selected_) + by : (by > 0 ? 0 : count - 1);
    at = std::clamp(at, 0L, count - 1);
    selected_ = static_cast<std::size_t>(at);
}

void PanelModel::clear_selected() {
    if (!selected_) {
        return;
    }
    Tile& tile = tiles_[*selected_];
    if (tile.state == TileState::Testing) {
        message_ = "slot " + std::to_string(*selected_ + 1) + " is testing: it clears when done";
        return;
    }
    // A fresh tile drops serial, notice, retest question and verdict together. The slot's name is
    // carried over, and so is NoCard, since clearing a serial does not bring a card back.
    Tile cleared;
    cleared.slot = tile.slot;
    if (tile.state == TileState::NoCard) {
        cleared.state = TileState::NoCard;
    }
    tile = std::move(cleared);
    message_.clear();
}

PanelModel::Action PanelModel::key(int code) {
    using namespace panel_keys;
    // The question takes the next key whatever it is, so that key is neither typed nor run as a
    // command.
    if (confirming_) {
        confirming_ = false;
        message_.clear();
        return code == 'y' || code == 'Y' ? Action::Leave : Action::None;
    }
    if (code == kEscape) {
        // The half-typed line goes even when leaving is refused because a set runs.
        typed_.clear();
        unreadable_ = false;
        number_selected_ = false;
        if (set_running()) {
            message_ = "a set is running: the panel can be left once it ends";
            return Action::None;
        }
        confirming_ = true;
        return Action::None;
    }
    if (code == kEnter) {
        return enter();
    }
    if (code == kBackspace || code == kRubout) {
        if (!typed_.empty()) {
            typed_.pop_back();
            // Rubbing out a lone slot digit also undoes the selection it made.
            if (typed_.empty() && number_selected_) {
                number_selected_ = false;
                selected_ = selected_before_;
            }
        } else if (signed_in()) {
            // On an empty line the key acts on the selected tile, but not during sign-in.
            clear_selected();
        }
        return Action::None;
    }
    if (!is_printable(code)) {
        // A control code or a byte of a UTF-8 character: the line it came in is refused at its
        // Enter rather than taken without it, as another serial or name. A line feed after
        // Enter (a scanner that ends its lines with both) is no key.
        unreadable_ = unreadable_ || code != '\n';
        return Action::None;
    }
    if (signed_in()) {
        if (typed_.empty() && code >= '1' && code <= '9' &&
            static_cast<std::size_t>(code - '0') <= tiles_.size()) {
            // A number key selects its slot at once; more keys after it make a serial.
            selected_before_ = selected_;
            number_selected_ = true;
            select(static_cast<std::size_t>(code - '1'));
        } else if (number_selected_) {
            number_selected_ = false;
            selected_ = selected_before_;
        }
    }
    typed_.push_back(static_cast<char>(code));
    return Action::None;
}

PanelModel::Action PanelModel::special_key(int scan) {
    using namespace panel_keys;
    if (confirming_) {
        confirming_ = false;
        return Action::None;
    }
    if (!signed_in()) {
        return Action::None;
    }
    switch (scan) {
        case kLeft: move_selection(-1); break;
        case kRight: move_selection(1); break;
        case kUp: move_selection(-static_cast<long>(columns_)); break;
        case kDown: move_selection(static_cast<long>(columns_)); break;
        case kDelete: clear_selected(); break;
        default: break;
    }
    return Action::None;
}

// Ends the typed line and decides by what it held: a sign-in answer, a slot number, a request to
// start, or a serial.
PanelModel::Action PanelModel::enter() {
    std::string line = std::move(typed_);
    // A moved-from string has no specified content, so it is emptied before the next key.
    typed_.clear();
    // The mark belongs to one line, so it is read and reset together with it.
    const bool unreadable = std::exchange(unreadable_, false);
    if (!signed_in()) {
        if (unreadable) {
            message_ = kUnreadableLine;
            return Action::None;
        }
        return sign_in_line(line);
    }
    if (number_selected_ && line.size() == 1) {
        // The number key alone: its slot stays selected for the next scan.
        number_selected_ = false;
        return Action::None;
    }
    number_selected_ = false;
    // Tested before the plain empty line, or a line made up of refused codes alone would start a
    // set.
    if (line.empty() && unreadable) {
        message_ = kUnreadableLine;
        return Action::None;
    }
    if (line.empty()) {
        if (set_running()) {
            message_ = "a set is running: the next starts once it ends";
            return Action::None;
        }
        // No tile is Testing here, so a Ready tile or an Error tile with its serial is enough to
        // start.
        const bool any = std::any_of(tiles_.begin(), tiles_.end(), [this](const Tile& tile) {
            return holds_next_serial(tile) && tile.state != TileState::NoCard;
        });
        if (!any) {
            message_ = "no slot has a serial: scan one first";
            return Action::None;
        }
        message_.clear();
        return Action::StartSet;
    }
    // The mark goes along so that the refusal can be shown on the tile the scan was meant for.
    return scan(line, unreadable);
}

PanelModel::Action PanelModel::sign_in_line(const std::string& line) {
    if (line.empty()) {
        message_ = std::string("the panel needs ") + kSignInNames[asking_];
        return Action::None;
    }
    // Without a check any non-empty line is taken. A refusal leaves asking_ as it was, so the same
    // field is asked again.
    if (std::string error; setup_.valid_name && !setup_.valid_name(line, error)) {
        message_ = error;
        return Action::None;
    }
    *sign_in_field(asking_) = line;
    message_.clear();
    ++asking_;
    next_sign_in();
    return Action::None;
}

// Runs the checks in order and changes the tile's serial and state only after the last one. A
// refusal leaves both as they were and sets a notice, or a message when no tile can take the scan.
PanelModel::Action PanelModel::scan(const std::string& serial, bool unreadable) {
    const std::optional<std::size_t> target = scan_target();
    if (!target) {
        message_ = "every slot has a serial: select one (arrow keys or its number) to scan into";
        return Action::None;
    }
    Tile& tile = tiles_[*target];
    message_.clear();
    // A selection serves one scan, even a refused one.
    selected_.reset();
    if (tile.state == TileState::Testing) {
        message_ = "slot " + std::to_string(*target + 1) + " is testing: " + serial + " not taken";
        return Action::None;
    }
    if (unreadable) {
        tile.notice = kUnreadableLine;
        // Any refusal withdraws a pending retest question, so the repeat must follow without a
        // refused scan on this tile between.
        tile.retest_serial.clear();
        return Action::None;
    }
    if (std::string error; setup_.valid_name && !setup_.valid_name(serial, error)) {
        tile.notice = error;
        tile.retest_serial.clear();
        return Action::None;
    }
    if (setup_.matches && !setup_.matches(serial)) {
        tile.notice = serial + " does not match the pattern " + setup_.pattern;
        tile.retest_serial.clear();
        return Action::None;
    }
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const Tile& other = tiles_[i];
        // A tile that ended in Pass or Fail may show the same serial without blocking it. The
        // target itself is left out, so its own serial can be scanned again.
        if (i != *target && other.serial == serial && holds_next_serial(other)) {
            tile.notice = serial + " is already in slot " + std::to_string(i + 1);
            tile.retest_serial.clear();
            return Action::None;
        }
    }
    // Passes seen on this panel are looked up first, and the store is asked only when none is
    // found there.
    const bool passed =
        std::find(passed_here_.begin(), passed_here_.end(), serial) != passed_here_.end() ||
        (setup_.passed_before && setup_.passed_before(serial));
    // The first scan of a passed serial stores it in retest_serial and stops; a scan of the same
    // serial into this tile then goes through. A different passed serial asks its own question
    // instead.
    if (passed && tile.retest_serial != serial) {
        tile.notice = serial + " passed before: scan it again to retest";
        tile.retest_serial = serial;
        return Action::None;
    }
    // Starting from a new tile keeps the last unit's verdict, readings and notice from showing
    // beside the new serial.
    Tile next;
    next.slot = tile.slot;
    next.serial = serial;
    next.state = TileState::Ready;
    tile = std::move(next);
    if (setup_.start == PanelStart::Auto && !set_running() && every_card_ready()) {
        return Action::StartSet;
    }
    return Action::None;
}

std::vector<std::size_t> PanelModel::start_set(const std::vector<bool>& present) {
    std::vector<std::size_t> tested;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        Tile& tile = tiles_[i];
        // A list shorter than the tiles counts the rest as absent.
        const bool here = i < present.size() && present[i];
        if (!here) {
            tile.state = TileState::NoCard;
            tile.notice.clear();
            continue;
        }
        // The card is back but has no serial: the tile turns Empty here, then NotTested further
        // down in the same pass.
        if (tile.state == TileState::NoCard && tile.serial.empty()) {
            tile.state = TileState::Empty;
        }
        if (holds_next_serial(tile)) {
            tile.state = TileState::Testing;
            tile.notice.clear();
            // What the last run left is cleared before the tile is returned as tested, so its old
            // verdict cannot pass for the new run's.
            tile.retest_serial.clear();
            tile.attempt = 0;
            tile.readings = 0;
            tile.last_reading.clear();
            tile.end = TileEnd{};
            tested.push_back(i);
        } else if (tile.state == TileState::Empty) {
            tile.state = TileState::NotTested;
            tile.notice.clear();
        }
    }
    selected_.reset();
    return tested;
}

void PanelModel::started(std::size_t tile, int attempt) {
    // News for an unknown tile, or for one no longer testing, is dropped.
    if (tile < tiles_.size() && tiles_[tile].state == TileState::Testing) {
        tiles_[tile].attempt = attempt;
    }
}

void PanelModel::reading(std::size_t tile, unsigned readings, unsigned planned, std::string text) {
    if (tile < tiles_.size() && tiles_[tile].state == TileState::Testing) {
        tiles_[tile].readings = readings;
        tiles_[tile].planned = planned;
        tiles_[tile].last_reading = std::move(text);
    }
}

void PanelModel::ended(std::size_t tile, TileEnd end) {
    if (tile >= tiles_.size() || tiles_[tile].state != TileState::Testing) {
        return;
    }
    Tile& t = tiles_[tile];
    // Set before set_running() is asked below, so the last card to end no longer counts as
    // running.
    t.state = end.state;
    // A marginal pass is recorded too, so its serial also needs a second scan before a retest.
    if (end.state == TileState::Pass || end.state == TileState::Marginal) {
        passed_here_.push_back(t.serial);
    }
    // The move comes last because end.state is still read above.
    t.end = std::move(end);
    if (!set_running()) {
        // Words about a running set no longer hold once its last card has ended.
        message_.clear();
    }
}

}  // namespace adda
