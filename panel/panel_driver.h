// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's driver: one poll on the terminal, the signals and the cards' pipes, the model fed
// with what each brings, the screen drawn again when it changed. While nothing happens (no
// card runs, no key half typed) the poll waits with no timeout: no timer ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cards/card_processes.h"
#include "host/terminal.h"
#include "panel/panel_model.h"
#include "panel/panel_screen.h"

namespace adda {

// What the driver asks of the program around it.
struct PanelCards {
    // Whether each tile's card is on the bus now, asked as a set starts.
    std::function<std::vector<bool>()> present;
    // Starts the process of tile's card (after the earlier ones of the set), as a batch starts
    // a card's, with the tile's serial.
    std::function<CardStart(std::size_t tile, const std::string& serial, CardProcess& card,
                            std::vector<CardProcess>& earlier)>
        start;
    // How the card's run came out once its process has ended or been given up (passed_on: the
    // stop passed on to it, or 0).
    std::function<TileEnd(std::size_t tile, const CardProcess& card, int passed_on)> outcome;
    // The status lines' words, asked at the start and after each card's end.
    std::function<PanelStatus()> status;
    RunLimits limits;
    std::uint64_t deadline_ms = 0;
    unsigned planned = 0;  // readings a card takes; 0: a run for a time
    bool colour = true;
    bool bell = true;
    // Each unit has reports of its own (reports = DIR): a pass is shown once its card's process
    // has ended, by its status, which says whether the reports were written.
    bool reports = false;
};

// How the driver ended: in a card's process, to go on as that tile's card, with its side of
// the pipes; in the panel's, with the panel's exit status.
struct PanelEnd {
    bool in_card = false;
    std::size_t tile = 0;
    CardSide side;
    int status = 0;
};

// Takes the terminal (settings, then the screen of its own) and runs the panel until the
// operator leaves it or a signal (SIGINT, SIGTERM, SIGHUP) ends it; the cards running then are
// stopped as a batch's are, and the status is the batch's. The terminal is given back on every
// way out of the panel's process; a card's process leaves it to the panel.
PanelEnd drive_panel(PanelModel& model, PanelCards& cards, TerminalSettings& settings, int in_fd,
                     int out_fd);

// A card's verdict as its tile shows it, from the summary its process wrote (after its store
// committed the run's end): the failed check with its value and limit, the marginal band, or
// the error's line.
TileEnd tile_end_of(const nlohmann::ordered_json& summary);

// The tile of a card whose process has ended with status, its standard error's text err: the
// summary's end, but a pass whose process ended otherwise than passed (its reports could not be
// written) is an ERROR with the process's last line.
TileEnd tile_end_at_exit(TileEnd end, int status, const std::string& err);

}  // namespace adda
