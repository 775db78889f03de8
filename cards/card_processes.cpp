// SPDX-License-Identifier: GPL-2.0-or-later
#include "cards/card_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/program_name.h"
#include "services/exit_status.h"

namespace adda {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads what is there; false at the end of the pipe.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

// Reads what the card told, and takes it in; false at the end of the pipe.
bool drain_told(CardProcess& card) {
    std::string bytes;
    const bool open = drain(card.report_fd, bytes);
    card.told.take(bytes, monotonic_ms());
    return open;
}

void close_all(CardProcess& card) {
    close_fd(card.out_fd);
    close_fd(card.err_fd);
    close_fd(card.report_fd);
}

// A card whose pipes have all ended is waited for; one over its time is given up.
void end_or_give_up(CardProcess& card, bool over, int passed_on) {
    int wstatus = 0;
    if (card.out_fd < 0 && card.err_fd < 0 && card.report_fd < 0) {
        if (waitpid(card.pid, &wstatus, 0) == card.pid) {
            card.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        }
        card.pid = -1;
    } else if (over) {
        kill(card.pid, SIGKILL);
        waitpid(card.pid, &wstatus, 0);
        card.given_up = true;
        card.stopped = passed_on != 0;
        card.pid = -1;
        // What it told before it was stopped still counts.
        if (card.report_fd >= 0) {
            drain_told(card);
        }
        close_all(card);
        card.status = card.stopped ? 128 + passed_on : exit_status::kNoAccess;
    }
}

}  // namespace

std::uint64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::int64_t wall_clock_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint64_t card_deadline_ms(const RunOptions& run) {
    double planned_s = run.duration_s.value_or(0.0);
    if (run.samples) {
        planned_s = static_cast<double>(*run.samples) * 0.201;
    }
    return static_cast<std::uint64_t>((2.0 * planned_s + run.wait_s.value_or(0.0) + 10.0) * 1000.0);
}

CardStart start_card_process(CardProcess& card, std::vector<CardProcess>& earlier, bool stream,
                             const std::string& slot) {
    CardStart start;
    int out_pipe[2];
    int err_pipe[2];
    int report_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(report_pipe, O_CLOEXEC) != 0) {
        start.error = "cannot start card " + slot + ": " + std::strerror(errno);
        return start;
    }
    const pid_t batch = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The card's own process ends with its batch, whatever ends the batch (SIGKILL too):
        // a card hung in a register access would else hold the card for good. A batch gone
        // before the signal was asked for has left the card to another parent already.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != batch) {
            _exit(exit_status::kNoAccess);
        }
        // Its summary (JSON) and lines to the batch; the other cards' pipes are not its own.
        for (CardProcess& other : earlier) {
            close_all(other);
        }
        close(report_pipe[0]);
        start.in_card = true;
        start.side.report_fd = report_pipe[1];
        start.side.stream_fd = stream ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : STDOUT_FILENO;
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        return start;
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(report_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(report_pipe[0]);
        card.status = exit_status::kNoAccess;
        card.err = program_name() + std::string(": cannot start card ") + slot + ": " +
                   std::strerror(errno) + "\n";
        return start;
    }
    card.pid = pid;
    card.out_fd = out_pipe[0];
    card.err_fd = err_pipe[0];
    card.report_fd = report_pipe[0];
    fcntl(card.out_fd, F_SETFL, O_NONBLOCK);
    fcntl(card.err_fd, F_SETFL, O_NONBLOCK);
    fcntl(card.report_fd, F_SETFL, O_NONBLOCK);
    return start;
}

CardWatch::CardWatch(std::uint64_t deadline_ms)
    : started_ms_(monotonic_ms()), deadline_ms_(deadline_ms) {}

bool CardWatch::live(const std::vector<CardProcess>& cards) {
    for (const CardProcess& card : cards) {
        if (card.pid > 0) {
            return true;
        }
    }
    return false;
}

void CardWatch::add_fds(const std::vector<CardProcess>& cards, std::vector<pollfd>& fds) {
    first_ = fds.size();
    owners_.clear();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        for (int CardProcess::*fd :
             {&CardProcess::out_fd, &CardProcess::err_fd, &CardProcess::report_fd}) {
            if (cards[i].*fd >= 0) {
                fds.push_back({cards[i].*fd, POLLIN, 0});
                owners_.emplace_back(i, fd);
            }
        }
    }
}

void CardWatch::serve(std::vector<CardProcess>& cards, const std::vector<pollfd>& fds,
                      int stop_signal, const std::function<void(std::size_t, int)>& ended) {
    for (std::size_t k = 0; k < owners_.size() && first_ + k < fds.size(); ++k) {
        if (fds[first_ + k].revents == 0) {
            continue;
        }
        CardProcess& card = cards[owners_[k].first];
        int& fd = card.*owners_[k].second;
        bool open = true;
        if (&fd == &card.report_fd) {
            open = drain_told(card);
        } else {
            open = drain(fd, &fd == &card.out_fd ? card.out : card.err);
        }
        if (!open) {
            close_fd(fd);
        }
    }
    owners_.clear();
    if (stop_signal != 0 && passed_on_ == 0) {
        passed_on_ = stop_signal;
        stopped_ms_ = monotonic_ms();
        for (const CardProcess& card : cards) {
            if (card.pid > 0) {
                kill(card.pid, stop_signal);
            }
        }
    }
    // A card's deadline does not count the time it waits for the store or for a reader of
    // standard output; a stop's grace counts every second.
    const std::uint64_t now = monotonic_ms();
    const bool stop_over = stopped_ms_ != 0 && now - stopped_ms_ > kStopGraceMs;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        CardProcess& card = cards[i];
        if (card.pid > 0) {
            const bool over =
                now - started_ms_ > deadline_ms_ + card.told.waited_ms(now) || stop_over;
            end_or_give_up(card, over, passed_on_);
            if (card.pid < 0 && ended) {
                ended(i, passed_on_);
            }
        }
    }
}

int watch_card_processes(std::vector<CardProcess>& cards, std::uint64_t deadline_ms,
                         const std::function<int()>& stop_signal,
                         const std::function<void(std::size_t, int)>& ended) {
    CardWatch watch(deadline_ms);
    while (CardWatch::live(cards)) {
        std::vector<pollfd> fds;
        watch.add_fds(cards, fds);
        // Woken by what a card hands back, by a signal (poll ends with EINTR) or once a second
        // for the deadlines: the batch itself costs next to no CPU.
        poll(fds.data(), fds.size(), 1000);
        watch.serve(cards, fds, stop_signal(), ended);
    }
    return watch.passed_on();
}

}  // namespace adda
