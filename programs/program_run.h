// SPDX-License-Identifier: GPL-2.0-or-later
// What both mains do once they have chosen their backends: the unattended run or the menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/output_file.h"
#include "host/poll_clock.h"
#include "host/terminal.h"
#include "programs/program_options.h"
#include "services/pc.h"

namespace adda {

// Which card the backends reach: the machine's own, or the simulator's, which every result of
// a run says so that it is never taken for a card's.
enum class CardKind { Real, Simulated };

// An unattended run that ends before it begins, with status 4 and line (already on stderr):
// its reports say so, so that no older report stands for it. Returns 4.
int end_run_before_start(const ProgramOptions& options, const std::string& line, CardKind kind);

// A command line refused as a misuse (status 2, its line already on stderr) before anything
// ran: no report is written, but no older file under the name of --junit or --html is left to
// stand for a run that never happened. Only a file a report could have replaced goes
// (remove_older_report), and never one that another of the options names (the record).
// other_outputs: the program's own output files (the simulator's --trace). Returns 2.
int refuse_command_line(const ProgramOptions& options,
                        const std::vector<OutputName>& other_outputs = {});

// The menu on the terminal of the session, its one owner of the restore: a failure (a register,
// the record, the trace, a card another program holds) ends it with its line below the screen,
// the terminal given back first; the end of its input ends it as the user would. Either gives
// the status; nothing: the menu ended.
std::optional<int> run_menu(PcServices services, TerminalSession& terminal);

// With --samples or --duration, the unattended run: no terminal is taken, nothing is drawn
// and no key is read. Otherwise the menu in this process's terminal. services holds the
// chosen BIOS, register and record; the console is filled in here. card_slot names the
// function discovery read the card from, for the run's summary. Returns the exit status.
int run_menu_or_unattended(const ProgramOptions& options, PcServices services, PollClock& clock,
                           std::function<std::string()> card_slot, CardKind kind);

}  // namespace adda
