// SPDX-License-Identifier: GPL-2.0-or-later
#include "cards/card_pipe.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "host/write_fully.h"

namespace adda {

// Carries a card's progress to its batch as lines of text on a pipe. In the card's process,
// readings and the started row are written as they come, and CardWait brackets store calls and
// blocked output with "wait" and "waited". In the batch, CardTold joins the bytes into lines,
// feeds the tally and adds up the waits, which the card's deadline leaves out. Writers and
// take_line must agree on the words and on the order of fields.
void BatchCardReport::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "reading %d %a %d\n", static_cast<int>(sample),
                                voltage, static_cast<int>(humidity));
    // The batch reads the pipe as the card goes; a batch gone away is no fault of the card's.
    static_cast<void>(
        write_fully(fd_, std::string_view(line, n > 0 ? static_cast<std::size_t>(n) : 0)));
    if (inner_ != nullptr) {
        inner_->record(sample, voltage, humidity);
    }
}

// Nothing goes down the pipe for this; only inner hears of it.
void BatchCardReport::register_read() {
    if (inner_ != nullptr) {
        inner_->register_read();
    }
}

void BatchCardReport::row_started(int fd, const StoredRun& run) {
    // An absent I/O base or interrupt is sent as 0, because the reader drops a row line that lacks
    // a field. Fields are split at spaces, so the uuid must hold none.
    const std::string line = "row " + run.uuid + " " + std::to_string(run.attempt) + " " +
                             std::to_string(run.io_base.value_or(0)) + " " +
                             std::to_string(run.irq.value_or(0)) + "\n";
    static_cast<void>(write_fully(fd, line));
}

CardWait::CardWait(int fd) : fd_(fd) {
    if (fd_ >= 0) {
        static_cast<void>(write_fully(fd_, "wait\n"));
    }
}

// Sent from the destructor so that every way out of the scope ends the wait; without it the batch
// would go on adding to the card's waited time.
CardWait::~CardWait() {
    if (fd_ >= 0) {
        static_cast<void>(write_fully(fd_, "waited\n"));
    }
}

bool WaitToldStore::start_run(StoredRun& run, std::string& error) {
    // Lives until the inner call has returned its result, so the whole call counts as waiting. The
    // calls below work the same way.
    const CardWait wait(fd_);
    return inner_->start_run(run, error);
}

bool WaitToldStore::finish_run(const StoredRun& run, std::string& error) {
    const CardWait wait(fd_);
    return inner_->finish_run(run, error);
}

bool WaitToldStore::history(const std::string& serial, const std::string& part,
                            std::vector<StoredRun>& runs, std::string& error) {
    const CardWait wait(fd_);
    return inner_->history(serial, part, runs, error);
}

bool WaitToldStore::select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                                std::string& error) {
    const CardWait wait(fd_);
    return inner_->select_runs(selection, runs, error);
}

bool WaitToldStore::forward(std::string& report, std::string& error) {
    const CardWait wait(fd_);
    return inner_->forward(report, error);
}

bool WaitToldStore::waiting(std::string& report, std::string& error) {
    const CardWait wait(fd_);
    return inner_->waiting(report, error);
}

void WaitToldOutput::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    // A line fits in what a pipe has room for once it polls writable: only a full one waits.
    pollfd out{out_, POLLOUT, 0};
    // With a timeout of 0, poll returns 0 at once when there is no room. An error or a hang-up
    // gives another value and is not told as a wait.
    const bool full = poll(&out, 1, 0) == 0;
    const CardWait wait(full ? fd_ : -1);
    inner_->record(sample, voltage, humidity);
}

void CardTold::take(const std::string& bytes, std::uint64_t now_ms) {
    pending_ += bytes;
    std::size_t begin = 0;
    for (std::size_t end; (end = pending_.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        // Lines that arrive in one call share now_ms, so a "wait" and its "waited" read together
        // add nothing.
        take_line(pending_.substr(begin, end - begin), now_ms);
    }
    // Keeps the part line: "wait\nwai" leaves "wai", and a following "ted\n" completes "waited".
    pending_.erase(0, begin);
}

void CardTold::take_line(const std::string& text, std::uint64_t now_ms) {
    std::istringstream line(text);
    std::string kind;
    line >> kind;
    if (kind == "wait") {
        waiting_ = true;
        // There is one start time and no nesting: a second "wait" before "waited" would restart
        // the count.
        wait_from_ms_ = now_ms;
    } else if (kind == "waited") {
        // Must come before waiting_ is cleared, as waited_ms counts the open wait only while it is
        // set. With 200 ms so far and a wait from 1000 to 1500, the total becomes 700.
        waited_ms_ = waited_ms(now_ms);
        waiting_ = false;
    } else if (kind == "reading") {
        int sample = 0;
        int humidity = 0;
        // Read as text and converted by strtod, which takes the hexadecimal form that stream
        // extraction of a double may not.
        std::string voltage;
        if (line >> sample >> voltage >> humidity) {
            last_ =
                RunReading{static_cast<std::int16_t>(sample), std::strtod(voltage.c_str(), nullptr),
                           static_cast<std::int16_t>(humidity)};
            tally_->add(last_);
        }
    } else if (kind == "row") {
        std::string uuid;
        int attempt = 0;
        int io_base = 0;
        int irq = 0;
        // The row is taken only when all four fields parse, so a damaged line leaves the earlier
        // values whole.
        if (line >> uuid >> attempt >> io_base >> irq) {
            row_uuid_ = uuid;
            row_attempt_ = attempt;
            row_card_.io_base = static_cast<std::uint16_t>(io_base);
            row_card_.irq = static_cast<std::uint16_t>(irq);
        }
    }
}

}  // namespace adda
