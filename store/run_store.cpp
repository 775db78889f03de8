// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/run_store.h"

#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace adda {

namespace {

std::string nothing_waits(const std::string& shown) {
    return "the store " + shown + " is this station's own file: no run waits to be forwarded";
}

}  // namespace

bool RunStore::forward(std::string& report, std::string& /*error*/) {
    report = nothing_waits(shown_target());
    return true;
}

bool RunStore::each_selected_run(const RunSelection& /*selection*/,
                                 const std::function<bool(const StoredRun&)>& /*each*/,
                                 std::string& error) {
    error = "the store " + shown_target() + " gives no runs to read one at a time";
    return false;
}

bool RunStore::waiting(std::string& report, std::string& /*error*/) {
    report = nothing_waits(shown_target());
    return true;
}

std::optional<double> DayCounts::first_pass_yield() const {
    if (first_units == 0) {
        return std::nullopt;
    }
    return static_cast<double>(first_passes) / first_units;
}

DayWindow local_day(std::int64_t now_unix_ms) {
    const std::time_t now = static_cast<std::time_t>(now_unix_ms / 1000);
    std::tm day{};
    localtime_r(&now, &day);
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    std::tm next = day;
    next.tm_mday += 1;
    return {static_cast<std::int64_t>(std::mktime(&day)) * 1000,
            static_cast<std::int64_t>(std::mktime(&next)) * 1000};
}

DayCounts count_runs(
    const std::vector<StoredRun>& runs,
    const std::function<std::optional<std::string>(const StoredRun& unit)>& first_verdict) {
    // A unit: its serial and part; its last run in the window, whether it has a numbered one,
    // and its first attempt's verdict where the window holds it.
    struct Unit {
        const StoredRun* last = nullptr;
        const StoredRun* numbered = nullptr;
        std::optional<std::string> first;
    };
    std::map<std::pair<std::string, std::string>, Unit> units;
    for (const StoredRun& run : runs) {
        Unit& unit = units[{run.serial, run.part}];
        if (run.attempt == 1) {
            unit.first = run.verdict;
        }
        if (run.verdict == "running") {
            continue;
        }
        if (unit.last == nullptr || run.started_unix_ms >= unit.last->started_unix_ms) {
            unit.last = &run;
        }
        if (run.attempt > 0) {
            unit.numbered = &run;
        }
    }
    DayCounts counts;
    for (auto& [key, unit] : units) {
        if (unit.last == nullptr) {
            continue;
        }
        ++counts.units;
        counts.passes += unit.last->verdict == "pass" ? 1 : 0;
        if (unit.numbered == nullptr) {
            continue;
        }
        const std::optional<std::string> first =
            unit.first ? unit.first : first_verdict(*unit.numbered);
        if (first && *first != "running") {
            ++counts.first_units;
            counts.first_passes += *first == "pass" ? 1 : 0;
        }
    }
    return counts;
}

bool RunStore::passed_before(const std::string& serial, const std::string& part,
                             PassedBefore& answer, std::string& error) {
    std::vector<StoredRun> runs;
    if (!history(serial, part, runs, error)) {
        return false;
    }
    answer = {};
    for (const StoredRun& run : runs) {
        answer.passed = answer.passed || (run.verdict == "pass" && run.part == part);
    }
    return true;
}

bool RunStore::count_day(const std::string& station, const DayWindow& window, DayCounts& counts,
                         std::string& error) {
    RunSelection selection;
    selection.since_unix_ms = window.since_unix_ms;
    selection.until_unix_ms = window.until_unix_ms;
    selection.station = station;
    std::vector<StoredRun> runs;
    if (!select_runs(selection, runs, error)) {
        return false;
    }
    std::string lookup_error;
    counts = count_runs(runs, [&](const StoredRun& unit) -> std::optional<std::string> {
        std::vector<StoredRun> all;
        if (!history(unit.serial, unit.part, all, lookup_error)) {
            return std::nullopt;
        }
        for (const StoredRun& run : all) {
            if (run.attempt == 1 && run.part == unit.part) {
                return run.verdict;
            }
        }
        return std::nullopt;
    });
    if (!lookup_error.empty()) {
        error = lookup_error;
        return false;
    }
    return true;
}

bool RunStore::state(StoreState& out, std::string& /*error*/) {
    out = {};
    out.file = shown_target();
    return true;
}

std::unique_ptr<RunStore> open_store(const StoreTarget& where, std::string& error) {
    if (where.target.empty()) {
        error = "the store: needs a file name";
        return nullptr;
    }
    if (is_server_target(where.target)) {
        if (!readable_server_target(where.target)) {
            error = "the store " + shown_target(where.target) +
                    ": check its syntax (the text is not shown: it may hold a password)";
            return nullptr;
        }
        return open_postgres_store(where.target, where.outbox, error);
    }
    return open_sqlite_store(where.target, error, !where.existing && !where.read_only,
                             where.read_only);
}

}  // namespace adda
