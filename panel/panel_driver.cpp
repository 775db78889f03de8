// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel/panel_driver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>

#include "cards/batch_outcome.h"
#include "emulation/key_decoder.h"
#include "formats/number_text.h"
#include "host/inherited_signals.h"
#include "host/program_name.h"
#include "host/terminal_mode.h"
#include "host/write_fully.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// The signals that end the panel: noted, and the main flow woken through a pipe.
volatile std::sig_atomic_t stop_signal = 0;
int signal_pipe[2] = {-1, -1};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int sig) {
    // The handler can run between a failing call and the test of its errno in the main flow, and
    // write() may change errno, so it is put back at the end.
    const int saved_errno = errno;
    // The first signal is the one kept; later ones still wake the main flow but do not change the
    // status the panel ends with.
    if (stop_signal == 0) {
        stop_signal = sig;
    }
    if (signal_pipe[1] >= 0) {
        const char byte = 1;
        // The result can be ignored: the pipe does not block, and when it is full there are
        // already bytes waiting that will wake poll().
        [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

void catch_stop_signals() {
    // Non-blocking for both ends' sake: the handler must not hang on a full pipe, and drain() must
    // stop at an empty one. A pipe made by an earlier call is used again. Without a pipe the ends
    // stay -1, which poll() passes over, and a signal still interrupts poll() itself.
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
    }
    for (const int sig : kStopSignals) {
        if (left_ignored(sig)) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// In a card's process: the panel's signals and pipes are not its own.
void leave_signals_to_the_card() {
    // The handlers go before the pipe is closed, so that a signal arriving in between cannot write
    // to a descriptor number that is closed or used for something else.
    for (const int sig : kStopSignals) {
        if (!left_ignored(sig)) {
            std::signal(sig, SIG_DFL);
        }
    }
    for (int& fd : signal_pipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void drain(int fd) {
    char buffer[256];
    // Reads until nothing is left, so fd has to be non-blocking, or the last read would wait. A
    // negative fd is passed over.
    while (fd >= 0 && read(fd, buffer, sizeof buffer) > 0) {
    }
}

std::uint64_t now_us() {
    struct timespec ts {};
    // The monotonic clock, so that a change of the system's time neither stretches nor cuts short
    // the wait for a pending key.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// The terminal held for the panel: the program's mode, the screen of its own with no cursor,
// given back as found (the shell's screen comes back) on every way out of the panel's process.
class HeldTerminal {
  public:
    HeldTerminal(TerminalSettings& settings, int in_fd, int out_fd)
        : settings_(settings), out_fd_(out_fd) {
        settings_.enter(in_fd);
        static_cast<void>(write_fully(out_fd_, "\x1b[?1049h\x1b[?25l\x1b[2J"));
    }
    ~HeldTerminal() {
        // The card's process returns through drive_panel() too and runs this destructor on its
        // copy; without the flag it would clear the screen the panel is still drawing on.
        if (!held_) {
            return;
        }
        // The reverse of the constructor: the screen is left first, then the terminal's mode is
        // put back.
        static_cast<void>(write_fully(out_fd_, "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l"));
        settings_.restore();
    }
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;
    // In a card's process: the terminal is the panel's.
    void leave_to_the_panel() {
        held_ = false;
        terminal_mode::forget();
    }

  private:
    TerminalSettings& settings_;
    int out_fd_;
    bool held_ = true;
};

struct Size {
    int columns = kPanelColumns;
    int rows = kPanelRows;
};

Size terminal_size(int fd) {
    struct winsize ws {};
    // The call fails when fd is no terminal, and some terminals report 0 by 0; both get the
    // default size, so the canvas is not made from an empty one.
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        return {ws.ws_col, ws.ws_row};
    }
    return {};
}

bool passes(TileState state) {
    return state == TileState::Pass || state == TileState::Marginal;
}

std::string number(double value) {
    return shortest(value, 6);
}

// A measurement's limit in words, from its low and high.
std::string limit_words(const nlohmann::ordered_json& m, const std::string& unit) {
    const auto& low = m["low"];
    const auto& high = m["high"];
    if (low.is_number() && high.is_number()) {
        return number(low.get<double>()) + " to " + number(high.get<double>()) + " " + unit;
    }
    if (low.is_number()) {
        return "at least " + number(low.get<double>()) + " " + unit;
    }
    if (high.is_number()) {
        return "at most " + number(high.get<double>()) + " " + unit;
    }
    return "";
}

std::string text_of(const nlohmann::ordered_json& j, const char* key) {
    const auto it = j.find(key);
    // A missing key and a value that is no string both give an empty text, so a summary of another
    // shape does not throw here.
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string first_message(const nlohmann::ordered_json& summary, const char* key) {
    const auto it = summary.find(key);
    if (it != summary.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
        return text_of((*it)[0], "message");
    }
    return "";
}

// One set of cards under way: each process and the tile it tests.
struct Set {
    // The two lists go by the same index: processes[i] tests the tile tiles[i]. start_set() adds
    // to both together, and serve_cards() relies on it.
    std::vector<CardProcess> processes;
    std::vector<std::size_t> tiles;
    // Empty until the first set has started; each set gets a new one.
    std::optional<CardWatch> watch;
    bool live() const { return CardWatch::live(processes); }
};

class Driver {
  public:
    Driver(PanelModel& model, PanelCards& cards, int in_fd, int out_fd)
        : model_(model), cards_(cards), in_fd_(in_fd), out_fd_(out_fd) {}

    PanelEnd run(HeldTerminal& terminal);

  private:
    bool start_set(PanelEnd& end);
    void keys();
    void take_keys();
    void serve_cards(const std::vector<pollfd>& fds, int stop);
    void end_tile(std::size_t tile, TileEnd end, bool& bell);
    void draw(bool force);
    int poll_timeout() const;

    PanelModel& model_;
    PanelCards& cards_;
    int in_fd_;
    int out_fd_;
    KeyDecoder decoder_;
    bool extended_ = false;  // a special key's first code (0) was taken
    Set set_;
    bool start_wanted_ = false;
    bool leave_wanted_ = false;
    bool input_ended_ = false;
    PanelStatus status_;
    // The last frame written, which draw() compares with to leave out writes that would change
    // nothing.
    std::string shown_;
};

int Driver::poll_timeout() const {
    // With no card running and no key half decoded there is no deadline, so poll() waits until a
    // descriptor or a signal wakes it.
    int timeout = -1;
    if (set_.live()) {
        timeout = 1000;  // the cards' deadlines
    }
    if (decoder_.pending()) {
        const std::uint64_t now = now_us();
        const std::uint64_t at = decoder_.settles_at();
        // Rounded up, so that poll() does not wake just before the key settles and go round again:
        // 2500 us left gives 3 ms. A time already past gives 0.
        const int ms = at > now ? static_cast<int>((at - now) / 1000 + 1) : 0;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
}

void Driver::draw(bool force) {
    const Size size = terminal_size(out_fd_);
    PanelCanvas canvas(size.columns, size.rows);
    // Worked out at each draw, so the model's columns follow a terminal that has been resized.
    model_.set_columns(
        static_cast<std::size_t>(tile_grid(model_.tiles().size(), size.columns, size.rows).across));
    draw_panel(model_, status_, canvas);
    std::string frame = ansi_frame(canvas, cards_.colour);
    if (force || frame != shown_) {
        static_cast<void>(write_fully(out_fd_, frame));
        shown_ = std::move(frame);
    }
}

void Driver::keys() {
    unsigned char buffer[256];
    const ssize_t n = read(in_fd_, buffer, sizeof buffer);
    if (n == 0) {
        // The terminal is gone (hung up): the panel leaves once no card runs.
        input_ended_ = true;
        leave_wanted_ = true;
        return;
    }
    // A scanner types a whole serial at once: each key is taken as it is decoded, so that
    // none is dropped from a full buffer.
    const std::uint64_t at = now_us();
    // A failed read gives -1 and the loop takes nothing; the next poll() tells whether there is
    // more.
    for (ssize_t i = 0; i < n; ++i) {
        decoder_.feed_at(buffer[i], at);
        take_keys();
    }
}

void Driver::take_keys() {
    // Also reached from run() when no byte came, so that a pending key is settled by time alone.
    decoder_.settle(now_us());
    while (decoder_.has_key()) {
        const int code = decoder_.take_key();
        PanelModel::Action action = PanelModel::Action::None;
        // A special key comes as two codes, 0 and then its own: 0 followed by 72 calls
        // special_key(72), while 72 alone calls key(72). The flag is a member because the second
        // code may come in a later call.
        if (extended_) {
            extended_ = false;
            action = model_.special_key(code);
        } else if (code == 0) {
            extended_ = true;
        } else {
            action = model_.key(code);
        }
        if (action == PanelModel::Action::StartSet) {
            // The wishes are just noted here; run() acts on them at the top of its loop, where it
            // can tell whether a set is still under way.
            start_wanted_ = true;
        } else if (action == PanelModel::Action::Leave) {
            leave_wanted_ = true;
        }
    }
}

bool Driver::start_set(PanelEnd& end) {
    start_wanted_ = false;
    const std::vector<bool> present = cards_.present();
    const std::vector<std::size_t> tiles = model_.start_set(present);
    // The last set is cleared here and not when it ends, because run() reads its cards' statuses
    // if a signal then ends the panel.
    set_.processes.clear();
    set_.tiles.clear();
    set_.processes.reserve(tiles.size());
    // Text still in the stdio buffers would be copied into each card's process and could be
    // written once by each of them.
    std::fflush(nullptr);
    for (const std::size_t tile : tiles) {
        CardProcess process(cards_.limits);
        const CardStart start =
            cards_.start(tile, model_.tiles()[tile].serial, process, set_.processes);
        // From here on this is the card's process: it must not start the tiles that are left, so
        // it goes straight back through run() with its tile and side.
        if (start.in_card) {
            end.in_card = true;
            end.tile = tile;
            end.side = start.side;
            return true;
        }
        if (!start.error.empty()) {
            model_.ended(tile, TileEnd{TileState::Error, "", "", "", start.error});
            // No process is added and no tile either, which keeps the two lists in step.
            continue;
        }
        set_.processes.push_back(std::move(process));
        set_.tiles.push_back(tile);
        if (set_.processes.back().pid < 0) {
            // Its process could not be made: its line says why.
            model_.ended(tile, cards_.outcome(tile, set_.processes.back(), 0));
        }
    }
    // Made anew, so that nothing noted about the last set's cards is carried over to this one.
    set_.watch.emplace(cards_.deadline_ms);
    return false;
}

void Driver::end_tile(std::size_t tile, TileEnd end, bool& bell) {
    // A tile can be ended twice, by its summary and then by its process's exit. The first end
    // stands, and the second neither changes the verdict nor rings the bell.
    if (model_.tiles()[tile].state != TileState::Testing) {
        return;
    }
    bell = bell || end.state == TileState::Fail || end.state == TileState::Error;
    model_.ended(tile, std::move(end));
}

void Driver::serve_cards(const std::vector<pollfd>& fds, int stop) {
    bool bell = false;
    bool ended = false;
    if (set_.watch) {
        // The watch is served before the cards are looked at below, so a card that ended in this
        // pass has its tile ended from its outcome first.
        set_.watch->serve(set_.processes, fds, stop, [&](std::size_t i, int passed_on) {
            end_tile(set_.tiles[i], cards_.outcome(set_.tiles[i], set_.processes[i], passed_on),
                     bell);
            ended = true;
        });
    }
    for (std::size_t i = 0; i < set_.processes.size(); ++i) {
        const CardProcess& card = set_.processes[i];
        const std::size_t tile = set_.tiles[i];
        if (card.told.row_attempt() > 0) {
            model_.started(tile, card.told.row_attempt());
        }
        const auto readings = static_cast<unsigned>(card.told.tally().readings());
        if (readings > 0) {
            // Called on each pass while there are readings, with the total so far, so readings
            // that came together are shown as one step.
            model_.reading(tile, readings, cards_.planned,
                           "now " + std::to_string(card.told.last_reading().humidity) + " %RH");
        }
        // The card writes its summary once its store has committed the run's end, before it
        // hands the run to a lab's server: the verdict is shown as soon as the summary is whole.
        // A pass of a unit with reports waits for the process's end, which says whether they
        // were written.
        if (card.pid > 0 && !card.out.empty() && card.out.back() == '\n' &&
            nlohmann::ordered_json::accept(card.out)) {
            TileEnd end = tile_end_of(nlohmann::ordered_json::parse(card.out));
            if (!cards_.reports || !passes(end.state)) {
                end_tile(tile, std::move(end), bell);
            }
        }
    }
    // The store is asked again once the set is over: a server that does not answer costs its
    // wait once a set, not once a card.
    if (ended && !set_.live()) {
        // The last verdict is on the screen before the store is asked.
        draw(false);
        status_ = cards_.status();
    }
    // One bell a pass, however many tiles failed in it.
    if (bell && cards_.bell) {
        static_cast<void>(write_fully(out_fd_, "\a"));
    }
}

PanelEnd Driver::run(HeldTerminal& terminal) {
    PanelEnd end;
    status_ = cards_.status();
    draw(true);
    for (;;) {
        // A start asked for during a set is kept until no card is live; a wish to leave or a stop
        // signal comes before it.
        if (start_wanted_ && !set_.live() && stop_signal == 0 && !leave_wanted_) {
            if (start_set(end)) {
                terminal.leave_to_the_panel();
                leave_signals_to_the_card();
                return end;
            }
        }
        // Neither a key nor a signal leaves while a card is live. Until then the signal is handed
        // to the watch on each pass through serve_cards().
        if (!set_.live() && (leave_wanted_ || stop_signal != 0)) {
            // Leaving by key gives 0 whatever the cards' verdicts were; a signal gives the status
            // made from the last set's cards and the signal.
            end.status = 0;
            if (stop_signal != 0) {
                std::vector<int> statuses;
                for (const CardProcess& card : set_.processes) {
                    statuses.push_back(card.status);
                }
                end.status = batch_status(statuses, static_cast<int>(stop_signal));
            }
            return end;
        }
        // The first three places are fixed, as the code below reads them by index; the cards'
        // descriptors are added after them. Once the input has ended its place holds -1, since
        // poll() would otherwise report the end of it at once, every time.
        std::vector<pollfd> fds{{input_ended_ ? -1 : in_fd_, POLLIN, 0},
                                {terminal_mode::wake_fd(), POLLIN, 0},
                                {signal_pipe[0], POLLIN, 0}};
        if (set_.watch) {
            set_.watch->add_fds(set_.processes, fds);
        }
        const int ready = poll(fds.data(), fds.size(), poll_timeout());
        // An interrupted poll() is no error: the revents are still 0 as set above, so the pass
        // goes on and the loop's top sees the signal.
        if (ready < 0 && errno != EINTR) {
            leave_wanted_ = true;
        }
        if (fds[2].revents != 0) {
            drain(signal_pipe[0]);
        }
        bool force = false;
        if (fds[1].revents != 0) {
            drain(terminal_mode::wake_fd());
            force = terminal_mode::take_repaint();
        }
        if (fds[0].revents != 0) {
            // keys() settles pending keys itself; the other branch is for a wait that ran out with
            // a key still half decoded.
            keys();
        } else if (decoder_.pending()) {
            take_keys();
        }
        if (set_.watch) {
            // Served on each pass, not just when a card's descriptor is ready, so that a deadline
            // is noticed when poll() merely timed out.
            serve_cards(fds, static_cast<int>(stop_signal));
        }
        draw(force);
    }
}

}  // namespace

TileEnd tile_end_of(const nlohmann::ordered_json& summary) {
    TileEnd end;
    if (!summary.is_object()) {
        end.line = "the card's process left no summary";
        return end;
    }
    const std::string verdict = text_of(summary, "verdict");
    if (verdict == "pass") {
        const std::string marginal = first_message(summary, "marginal");
        // The verdict "pass" covers both states: a first marginal message that is not empty makes
        // the tile marginal and becomes its line.
        end.state = marginal.empty() ? TileState::Pass : TileState::Marginal;
        end.line = marginal;
        return end;
    }
    if (verdict == "fail") {
        end.state = TileState::Fail;
        end.line = first_message(summary, "failures");
        const auto it = summary.find("measurements");
        if (it != summary.end() && it->is_array()) {
            for (const auto& m : *it) {
                // The first failed measurement gives the tile its check, value and limit; later
                // ones are left out, as the tile has room for one of each.
                if (m.is_object() && text_of(m, "outcome") == "fail") {
                    const std::string unit = text_of(m, "unit");
                    end.check = text_of(m, "name");
                    if (m["value"].is_number()) {
                        end.value = number(m["value"].get<double>()) + " " + unit;
                    }
                    end.limit = limit_words(m, unit);
                    break;
                }
            }
        }
        return end;
    }
    // Any other verdict ends here, a missing one included.
    end.state = TileState::Error;
    end.line = text_of(summary, "error");
    // The tile is the card's: its line without the program's name before it.
    if (const std::string own = program_name() + std::string(": "); end.line.rfind(own, 0) == 0) {
        end.line.erase(0, own.size());
    }
    if (verdict == "incomplete" && end.line.empty()) {
        end.line = "incomplete: the run was stopped";
    }
    return end;
}

TileEnd tile_end_at_exit(TileEnd end, int status, const std::string& err) {
    // Only a pass can be overturned by the exit status; a failed or errored tile keeps the line
    // that says why.
    if (!passes(end.state) || status == exit_status::kPassed) {
        return end;
    }
    std::string last;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // The last line that is not empty is taken as the reason, so blank lines at the end do not
        // hide it. With nothing written, a status of 3 gives "the card's process ended with status
        // 3".
        if (!line.empty()) {
            last = line;
        }
    }
    if (const std::string own = program_name() + std::string(": "); last.rfind(own, 0) == 0) {
        last.erase(0, own.size());
    }
    TileEnd error;
    error.line =
        last.empty() ? "the card's process ended with status " + std::to_string(status) : last;
    return error;
}

PanelEnd drive_panel(PanelModel& model, PanelCards& cards, TerminalSettings& settings, int in_fd,
                     int out_fd) {
    // Cleared before the handlers are set, or a signal noted by an earlier panel would end this
    // one at once.
    stop_signal = 0;
    // Declared before the driver, so it outlives it, and its destructor gives the terminal back
    // however run() is left.
    HeldTerminal terminal(settings, in_fd, out_fd);
    // After the terminal's mode, whose handlers would end the program at once.
    catch_stop_signals();
    Driver driver(model, cards, in_fd, out_fd);
    return driver.run(terminal);
}

}  // namespace adda
