// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's panel's start of a set: from the Enter that starts it to the first register
// access of its card, on the simulator, beside the time a batch (--all-cards) of one card
// takes from its start to its card's first register access, and a card's run alone.
//
// The card's register is the simulator's, traced (--trace) into a FIFO this benchmark reads:
// the trace is handed on at the card's first read, a line for each access before it with its
// time, so the first access is the moment its lines arrive less the time between the first
// access and the first read that the lines themselves give. The panel runs on a
// pseudo-terminal of its own, signed in by its options, with no store.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The trace's lines as they come: "MICROSECONDS W|R WORD".
struct Trace {
    int fd = -1;
    std::string lines;

    // Reads what has come within timeout_ms; false when nothing did.
    bool read_some(int timeout_ms) {
        struct pollfd p {
            fd, POLLIN, 0
        };
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        char buf[65536];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
            return false;
        }
        lines.append(buf, static_cast<std::size_t>(got));
        return true;
    }

    // Milliseconds from the card's first access to the first read in lines (its first flush);
    // negative when lines hold no read yet.
    double first_access_to_read_ms() const {
        std::uint64_t first = 0;
        bool have_first = false;
        std::size_t at = 0;
        while (at < lines.size()) {
            const std::size_t end = lines.find('\n', at);
            if (end == std::string::npos) {
                break;
            }
            std::uint64_t us = 0;
            char kind = 0;
            if (std::sscanf(lines.c_str() + at, "%" SCNu64 " %c", &us, &kind) == 2) {
                if (!have_first) {
                    first = us;
                    have_first = true;
                }
                if (kind == 'R') {
                    return static_cast<double>(us - first) / 1e3;
                }
            }
            at = end + 1;
        }
        return -1;
    }
};

// The time from t0 to the first access, read from trace (its lines emptied first); -1 when
// none came within 10 seconds.
double first_access_after(Trace& trace, double t0) {
    trace.lines.clear();
    const double deadline = t0 + 10000;
    while (now_ms() < deadline) {
        if (!trace.read_some(100)) {
            continue;
        }
        const double arrived = now_ms();
        // A whole flush is one write of less than a pipe's buffer: it came in one read.
        const double to_read = trace.first_access_to_read_ms();
        if (to_read >= 0) {
            return arrived - to_read - t0;
        }
    }
    return -1;
}

// Reads and forgets what the trace holds until it is quiet for quiet_ms.
void drain(int fd, int quiet_ms) {
    char buf[65536];
    struct pollfd p {
        fd, POLLIN, 0
    };
    while (poll(&p, 1, quiet_ms) > 0 && read(fd, buf, sizeof buf) > 0) {
    }
}

// The programs read no configuration file; store: their results store ("": none).
void bench_environment(const std::string& store) {
    setenv("ADDA_TEST_CONFIG", "/nonexistent/adda-bench.conf", 1);
    setenv("ADDA_TEST_STORE", store.c_str(), 1);
}

pid_t spawn(const std::vector<std::string>& args, bool quiet, const std::string& store) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        bench_environment(store);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? -1 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double largest(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// A run started from nothing (the batch of one card, or the card's run alone): fork and exec
// to its card's first access, runs times.
std::vector<double> from_exec(const std::vector<std::string>& args, Trace& trace, int runs,
                              const std::string& store) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now_ms();
        const pid_t pid = spawn(args, true, store);
        const double took = first_access_after(trace, t0);
        int status = 0;
        waitpid(pid, &status, 0);
        drain(trace.fd, 20);
        if (took < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "panel_bench: %s ended with status %d\n", args[0].c_str(),
                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return {};
        }
        times.push_back(took);
    }
    return times;
}

// What the panel draws, read and kept (the last 64 KiB), so that it never waits on its
// terminal.
struct Screen {
    int fd = -1;
    std::string seen;

    void read_for(int ms) {
        const double until = now_ms() + ms;
        for (;;) {
            const double left = until - now_ms();
            if (left <= 0) {
                return;
            }
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) {
                return;
            }
            char buf[65536];
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                return;
            }
            seen.append(buf, static_cast<std::size_t>(got));
            if (seen.size() > 65536) {
                seen.erase(0, seen.size() - 65536);
            }
        }
    }
    // Reads until text has been drawn (since the last clear), within ms; false if it was not.
    bool wait_for(const char* text, int ms) {
        const double until = now_ms() + ms;
        while (seen.find(text) == std::string::npos) {
            if (now_ms() >= until) {
                return false;
            }
            read_for(50);
        }
        return true;
    }
    void say(const std::string& keys) const {
        if (write(fd, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            std::perror("panel_bench: the panel's terminal");
        }
    }
};

// The panel on a terminal of its own: each set one serial scanned, then the Enter that starts
// it, timed to its card's first access.
std::vector<double> panel_sets(const std::string& program, const std::string& fifo, Trace& trace,
                               int runs, const std::string& store) {
    struct winsize size {};
    size.ws_row = 25;
    size.ws_col = 80;
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        bench_environment(store);
        execl(program.c_str(), program.c_str(), "--panel", "--samples", "1", "--word", "1280",
              "--operator", "bench", "--part", "P-1", "--lot", "L-1", "--trace", fifo.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    Screen screen{terminal, {}};
    std::vector<double> times;
    if (!screen.wait_for("can", 5000)) {
        std::fprintf(stderr, "panel_bench: the panel never asked for a serial\n");
    } else {
        for (int i = 0; i < runs; ++i) {
            const std::string serial = "SN" + std::to_string(100000 + i);
            screen.seen.clear();
            screen.say(serial + "\r");
            // The serial on its tile, then the set's Enter.
            if (!screen.wait_for(serial.c_str(), 2000)) {
                std::fprintf(stderr, "panel_bench: the scan of %s was not shown\n", serial.c_str());
                break;
            }
            screen.read_for(30);
            screen.seen.clear();
            const double t0 = now_ms();
            screen.say("\r");
            const double took = first_access_after(trace, t0);
            if (took < 0) {
                std::fprintf(stderr, "panel_bench: the set of %s never reached its card\n",
                             serial.c_str());
                break;
            }
            times.push_back(took);
            // The set's end: its verdict on the tile.
            if (!screen.wait_for("PASS", 5000)) {
                std::fprintf(stderr, "panel_bench: the set of %s showed no PASS\n", serial.c_str());
                break;
            }
            screen.read_for(50);
            drain(trace.fd, 10);
        }
    }
    kill(pid, SIGTERM);
    screen.read_for(200);
    waitpid(pid, nullptr, 0);
    close(terminal);
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = ADDA_SIM_PATH;
    int runs = 30;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--program ADDA_TEST_SIM]\n", argv[0]);
            return 2;
        }
    }
    if (runs < 1) {
        std::fprintf(stderr, "panel_bench: --runs must be 1 or more\n");
        return 2;
    }
    char folder[] = "/tmp/adda-panel-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("panel_bench: a folder for the trace");
        return 1;
    }
    const std::string fifo = std::string(folder) + "/trace";
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        std::perror("panel_bench: the trace's FIFO");
        return 1;
    }
    // Read and write: the FIFO always has a reader for the card, and never reads as ended
    // between two cards.
    Trace trace{open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), {}};
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> card{program, "--samples", "1",  "--word",
                                        "1280",  "--trace",   fifo, "--json"};
    std::vector<std::string> batch = card;
    batch.emplace_back("--all-cards");
    // Each with no store, then with a SQLite file of its own (its run's row committed before
    // the card's first access).
    const std::string store = std::string(folder) + "/runs.db";
    struct Row {
        const char* start;
        std::vector<double> times;
    };
    const Row rows[] = {
        {"a card's run alone, from its exec", from_exec(card, trace, runs, "")},
        {"a batch of one card, from its exec", from_exec(batch, trace, runs, "")},
        {"the panel's set, from its Enter", panel_sets(program, fifo, trace, runs, "")},
        {"a batch of one card, SQLite store", from_exec(batch, trace, runs, store)},
        {"the panel's set, SQLite store", panel_sets(program, fifo, trace, runs, store)},
    };
    close(trace.fd);
    unlink(fifo.c_str());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        unlink((store + suffix).c_str());
    }
    rmdir(folder);
    bool kept = true;
    for (const Row& row : rows) {
        if (row.times.size() != static_cast<std::size_t>(runs)) {
            std::fprintf(stderr, "panel_bench: %s: %zu of %d runs measured\n", row.start,
                         row.times.size(), runs);
            return 1;
        }
        if (std::strstr(row.start, "panel") != nullptr) {
            kept = kept && median(row.times) <= 50.0;
        }
    }
    std::printf("to the card's first register access, %d runs each:\n\n", runs);
    std::printf("| start                                  | median (ms) | largest (ms) |\n");
    std::printf("|----------------------------------------|-------------|--------------|\n");
    for (const Row& row : rows) {
        std::printf("| %-38s | %11.1f | %12.1f |\n", row.start, median(row.times),
                    largest(row.times));
    }
    std::printf("\ntarget: the panel's median at most 50 ms, with and without a store: %s\n",
                kept ? "kept" : "MISSED");
    return kept ? 0 : 1;
}
