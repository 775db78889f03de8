// SPDX-License-Identifier: GPL-2.0-or-later
// The processes of a run of several cards, one a card: each started with its standard output,
// its standard error and its report pipe (card_pipe) to the batch, then watched until it ends.
// A stop the batch is sent is passed on to every card; a card that outlives its deadline (a
// register access that never returns), or the stop by its grace, is given up.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cards/card_pipe.h"
#include "unattended/run_options.h"

namespace adda {

// One card's process as the batch sees it.
struct CardProcess {
    explicit CardProcess(const RunLimits& limits) : told(limits) {}

    pid_t pid = -1;  // -1 once it has ended, or was never started
    int out_fd = -1;
    int err_fd = -1;
    int report_fd = -1;
    std::string out;  // its standard output: its summary, one JSON object
    std::string err;  // its standard error: its lines
    CardTold told;
    int status = -1;  // its exit status, or 128 + the signal that ended it
    bool given_up = false;
    // Given up after the batch was stopped by a signal, which then ended it.
    bool stopped = false;
};

// What a card's own process is handed when it starts: the pipe it tells the batch on, and,
// with stream, the batch's own standard output for the readings (each line whole).
struct CardSide {
    int report_fd = -1;
    int stream_fd = -1;
};

// How starting a card's process went: in the card's own process, its side; in the batch's, an
// error when the pipes to it could not be made (the batch ends). A card whose process could
// not be made (fork) has its status (kNoAccess) and its line in err.
struct CardStart {
    bool in_card = false;
    CardSide side;
    std::string error;
};

// Starts card's process (after the earlier ones). In the card's process the other cards' pipes
// are closed and its standard output and error are the batch's pipes.
CardStart start_card_process(CardProcess& card, std::vector<CardProcess>& earlier, bool stream,
                             const std::string& slot);

// How long a card may take before it is given up: its passes (201 ms each, or its duration),
// its wait for a card another program holds (--wait), and as much again plus ten seconds.
std::uint64_t card_deadline_ms(const RunOptions& run);

// How long the cards have to end after a stop is passed on to them: a card ends after the pass
// under way and writes its reports; one still there after this is given up.
inline constexpr std::uint64_t kStopGraceMs = 5000;

// The cards watched among other descriptors, by a caller that polls them with its own (the
// operator's panel): its pipes are added to the caller's, and after the poll what is ready is
// read and taken in, a stop is passed on to every card once, and a card that has ended or is
// over its deadline (or the stop's grace) is waited for or given up.
class CardWatch {
  public:
    // The cards' deadline counts from now.
    explicit CardWatch(std::uint64_t deadline_ms);

    // Appends the pipes of the cards still open to fds, remembering where they begin.
    void add_fds(const std::vector<CardProcess>& cards, std::vector<pollfd>& fds);
    // After the poll over fds: stop_signal is the signal the caller was sent (0: none); ended
    // (when given) is called with a card's index and the signal passed on as soon as that card
    // has ended or been given up.
    void serve(std::vector<CardProcess>& cards, const std::vector<pollfd>& fds, int stop_signal,
               const std::function<void(std::size_t, int)>& ended = {});
    // Whether a card's process is still there.
    static bool live(const std::vector<CardProcess>& cards);
    int passed_on() const { return passed_on_; }

  private:
    std::uint64_t started_ms_;
    std::uint64_t deadline_ms_;
    int passed_on_ = 0;
    std::uint64_t stopped_ms_ = 0;
    std::size_t first_ = 0;
    std::vector<std::pair<std::size_t, int CardProcess::*>> owners_;
};

// Watches the cards until every one has ended or been given up, its output read as it comes
// and what it tells taken in. stop_signal says the signal the batch was sent (0: none); it is
// passed on to every card once. ended (when given) is called with a card's index and the signal
// passed on so far as soon as that card has ended or been given up. Returns the signal passed
// on, or 0.
int watch_card_processes(std::vector<CardProcess>& cards, std::uint64_t deadline_ms,
                         const std::function<int()>& stop_signal,
                         const std::function<void(std::size_t, int)>& ended = {});

// The milliseconds of the monotonic clock, and of the wall clock since 1970.
std::uint64_t monotonic_ms();
std::int64_t wall_clock_ms();

}  // namespace adda
