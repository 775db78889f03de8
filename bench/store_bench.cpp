// SPDX-License-Identifier: GPL-2.0-or-later
// The results store's SQLite backend against its targets: a run's row at its start and its
// summary (the row completed, with its figures) at its end, each at most 10 ms at the 99th
// percentile, in a file on this machine's disk; and --history of one unit in a store of 10^5
// runs under 100 ms, from the store's opening to the last figure read. Exit status 1 when one
// is missed.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "measurements/measurements.h"
#include "store/run_store.h"
#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace {

using adda::StoredRun;

// The steady clock never steps back when the wall clock is set, so the difference of two readings
// is a true duration. A single reading means nothing by itself.
double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Each call makes a new uuid, while the serial repeats every 10000 runs: i = 4242 and i = 14242
// both give SN-04242. That repetition is what gives one unit several runs in the big store. Start
// times rise by 1 ms with i.
StoredRun started_run(int i) {
    StoredRun run;
    run.uuid = adda::new_run_uuid();
    run.started_unix_ms = 1766660000000 + i;
    run.station = "bench-1";
    run.host = "bench-1";
    run.operator_name = "ann";
    run.program = "adda_test";
    run.version = "1.1.0";
    char serial[32];
    std::snprintf(serial, sizeof serial, "SN-%05d", i % 10000);
    run.serial = serial;
    run.part = "P-1";
    run.command = "adda_test --samples 25 --serial " + run.serial;
    return run;
}

StoredRun finished_run(StoredRun run) {
    run.ended_unix_ms = run.started_unix_ms + 5025;
    run.verdict = "pass";
    run.slot = "0000:01:04.0";
    run.io_base = 0xE000;
    run.irq = 11;
    run.readings = 25;
    // Every figure a run keeps, by the names the run keeps them by.
    for (const adda::FigureRow& figure : adda::kFigures) {
        run.figures.push_back({figure.name, 45.0, 30.0, 60.0, 32.0, 58.0, "%RH", "pass"});
    }
    return run;
}

}  // namespace

// --history-in TARGET SERIAL OUTBOX: --history of one unit in a store made already (a file or
// a server, bench/history_bench.py's), 20 times, each from the store's opening to its last
// figure; the median and the slowest, and how many runs and figures it read.
int history_in(const std::string& target, const std::string& serial, const std::string& outbox) {
    std::vector<double> times;
    std::size_t found = 0;
    std::size_t figures = 0;
    std::string error;
    for (int i = 0; i < 20; ++i) {
        const double t0 = now_ms();
        std::unique_ptr<adda::RunStore> store =
            adda::open_store({target, outbox, true, true}, error);
        std::vector<StoredRun> history;
        if (!store || !store->history(serial, "", history, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        times.push_back(now_ms() - t0);
        found = history.size();
        figures = 0;
        for (const StoredRun& run : history) {
            figures += run.figures.size();
        }
    }
    std::printf("%zu %zu %.3f %.3f\n", found, figures, adda::percentile(times, 0.5),
                adda::percentile(times, 1.0));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--history-in") == 0) {
        return history_in(argv[2], argv[3], argv[4]);
    }
    std::string folder = ".";
    int runs = 1000;
    int big = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0) {
            folder = argv[i + 1];
        } else if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--store-size") == 0) {
            big = std::atoi(argv[i + 1]);
        }
    }
    std::string scratch = folder + "/store-bench-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    bool ok = true;
    std::string error;

    // 1. Runs one after the other, each started and finished as a run does it.
    {
        std::unique_ptr<adda::RunStore> store = adda::open_store({scratch + "/runs.db", ""}, error);
        if (!store) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        std::vector<double> starts;
        std::vector<double> finishes;
        for (int i = 0; i < runs; ++i) {
            StoredRun run = started_run(i);
            double t0 = now_ms();
            if (!store->start_run(run, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            const double t1 = now_ms();
            if (!store->finish_run(finished_run(run), error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            starts.push_back(t1 - t0);
            finishes.push_back(now_ms() - t1);
        }
        const double start_p99 = adda::percentile(starts, 0.99);
        const double finish_p99 = adda::percentile(finishes, 0.99);
        std::printf("| run row at the start, median (%d runs) | %10.3f ms | |\n", runs,
                    adda::percentile(starts, 0.5));
        std::printf("| run row at the start, p99              | %10.3f ms | at most 10 |\n",
                    start_p99);
        std::printf("| summary at the end, median             | %10.3f ms | |\n",
                    adda::percentile(finishes, 0.5));
        std::printf("| summary at the end, p99                | %10.3f ms | at most 10 |\n",
                    finish_p99);
        ok = ok && start_p99 <= 10.0 && finish_p99 <= 10.0;
    }

    // 2. --history of one unit among big runs (10 runs a unit).
    {
        const std::string path = scratch + "/big.db";
        std::optional<adda::SqliteDatabase> db = adda::SqliteDatabase::open(path, error);
        if (!db || !adda::bring_up_to_date(*db, error) ||
            !db->transaction(error, [&](std::string& why) {
                for (int i = 0; i < big; ++i) {
                    StoredRun run = started_run(i);
                    if (!adda::insert_started_run(*db, run, why) ||
                        !adda::complete_run(*db, finished_run(run), why)) {
                        return false;
                    }
                }
                return true;
            })) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        db.reset();
        std::vector<double> times;
        std::size_t found = 0;
        for (int i = 0; i < 20; ++i) {
            const double t0 = now_ms();
            std::unique_ptr<adda::RunStore> store = adda::open_store({path, ""}, error);
            std::vector<StoredRun> history;
            if (!store || !store->history("SN-04242", "", history, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            times.push_back(now_ms() - t0);
            found = history.size();
        }
        const double worst = adda::percentile(times, 1.0);
        std::printf("| --history of one unit (%zu runs) in %d, median | %10.3f ms | |\n", found,
                    big, adda::percentile(times, 0.5));
        std::printf("| --history of one unit, slowest of 20       | %10.3f ms | under 100 |\n",
                    worst);
        ok = ok && worst < 100.0 && found == static_cast<std::size_t>(big / 10000);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return ok ? 0 : 1;
}
