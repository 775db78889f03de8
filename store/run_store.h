// SPDX-License-Identifier: GPL-2.0-or-later
// The results store: every run of the station kept where it can be asked for later. One
// interface, and a backend for each database (a SQLite file, a PostgreSQL server through the
// station's outbox), each over the one schema (store_schema), picked once from the target when the
// store is opened. A run hands it a finished result in the plain rows below and knows nothing of
// SQL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace adda {

// The version of the store's tables that this program writes. A store of an older version is
// brought up to it when it is opened; a newer one is refused.
inline constexpr int kStoreSchemaVersion = 5;

// One checked figure of a run: its value, its limits and marginal band (a bound left out is
// open), its unit, and how it did: "pass", "fail", "marginal" or "skipped" (no limit checked it,
// or the run did not get to its end).
struct StoredFigure {
    std::string name;  // "humidity.min", "voltage.max", "noise", ...
    std::optional<double> value;
    std::optional<double> low;
    std::optional<double> high;
    std::optional<double> marginal_low;
    std::optional<double> marginal_high;
    std::string unit;  // "%RH", "V", "counts"
    std::string outcome;
};

// One run as the store keeps it. Text fields left empty are stored as NULL.
struct StoredRun {
    std::string uuid;  // the run's own key, made when it starts (new_run_uuid())
    std::int64_t started_unix_ms = 0;
    std::optional<std::int64_t> ended_unix_ms;
    std::string station;
    std::string host;
    std::string operator_name;
    std::string program;
    std::string version;
    bool simulated = false;
    std::string slot;
    std::optional<int> io_base;
    std::optional<int> irq;
    std::string serial;
    std::string part;
    std::string lot;
    // 1 + the runs of the same serial and part that the store held before this one, counted by
    // the store that keeps it when it takes the run (a SQLite file when the run starts, a
    // server when the station's outbox forwards it); 0 while the server has not numbered it.
    int attempt = 0;
    // "running" (written at the start: a run that never got to its end stays so), "pass",
    // "fail", "incomplete" or "error".
    std::string verdict = "running";
    std::string error;
    std::string command;                    // the command line, one line, with no password in it
    std::optional<std::uint64_t> readings;  // how many readings the figures are of
    // The limit set the run was checked against (--limits): its id, version and the SHA-256 of
    // its file, in hexadecimal; empty: limits from the command line, or none.
    std::string limit_set_id;
    std::string limit_set_version;
    std::string limit_set_hash;
    std::vector<StoredFigure> figures;
    // The readings themselves, when asked for (--store-readings): kReadingBytes each, the
    // sample and the humidity as 16-bit little-endian signed numbers, in turn; empty: none.
    std::string reading_data;
    // The batch the run was one card of (several cards tested at once); empty alone.
    std::string batch_id;
    // Read from the station's outbox, not yet on the server (not a column).
    bool waiting = false;
    // A retest read for the line's figures: the verdict of its unit's first attempt ever
    // (attempt 1 of its serial and part, the earliest if two say so), wherever it falls; empty
    // for a first attempt, and when the store holds none (not a column).
    std::string first_verdict;
};

inline constexpr std::size_t kReadingBytes = 4;
// How many readings one row of the readings table holds.
inline constexpr std::size_t kReadingsPerRow = 4096;

// Appends a reading to data as StoredRun::reading_data holds it.
void append_reading(std::string& data, std::int16_t sample, std::int16_t humidity);

// Which runs to read for the line's figures (--stats): each bound or name left out (nullopt,
// empty) selects all. Times are milliseconds since 1970 UTC, since inclusive, until exclusive.
struct RunSelection {
    std::optional<std::int64_t> since_unix_ms;
    std::optional<std::int64_t> until_unix_ms;
    std::string station;
    std::string part;
    std::string lot;
    std::string limit_set_version;
    // The figures each run is read with (by name); the others are left out.
    std::vector<std::string> figure_names;
};

// What the operator's panel asks of the store, before a unit is tested again and on its
// status line. A store on a server answers from the server and from the runs that wait in the
// station's outbox; where the server cannot be read, from the outbox alone, and unread says why.

// Whether a unit has passed before: a run of its serial and part whose verdict is "pass".
struct PassedBefore {
    bool passed = false;
    std::string unread;  // "": the whole store answered
};

// A station's runs of one window of time (started in it): the units tested, the passes and the
// first-pass yield. A unit is a serial of a part; a run still running is in none of them.
struct DayCounts {
    int units = 0;   // units with a finished run in the window (waiting in the outbox too)
    int passes = 0;  // of them, those whose last run in the window passed
    // The first-pass yield's units: those with a numbered run (attempt 1 or more) in the
    // window whose first attempt ever (wherever and whenever it ran) is known and finished,
    // and of them those whose first attempt passed. A run that waits in an outbox to be
    // numbered (attempt 0) is in no yield.
    int first_units = 0;
    int first_passes = 0;
    std::string unread;  // "": the whole store answered

    // first_passes / first_units; nullopt with no such unit.
    std::optional<double> first_pass_yield() const;
};

// The local day of the station (its TZ) that the time now falls in: from its midnight,
// inclusive, to the next, exclusive, in milliseconds since 1970 UTC (a day of a change to or
// from summer time is 23 or 25 hours long).
struct DayWindow {
    std::int64_t since_unix_ms = 0;
    std::int64_t until_unix_ms = 0;
};
DayWindow local_day(std::int64_t now_unix_ms);

// Where the store is and how it is.
struct StoreState {
    std::string file;           // the station's file: the SQLite store, or the server's outbox
    std::string server;         // the server as it may be shown (no password); "": a file's store
    bool reachable = false;     // the server answered (a file's store: false)
    std::string why;            // why the server cannot be reached, or ""
    int waiting = 0;            // runs in the outbox that wait for this server (running ones too)
    int waiting_elsewhere = 0;  // runs in the outbox made for another server
};

class RunStore {
  public:
    virtual ~RunStore() = default;
    RunStore() = default;
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    // Keeps run as started, with its verdict "running", and fills in its attempt number. False,
    // with a one-line error, when it could not be kept.
    virtual bool start_run(StoredRun& run, std::string& error) = 0;
    // Completes a started run, its verdict and all its figures, in one transaction: the store
    // holds either the started run or the whole finished one. False with error.
    virtual bool finish_run(const StoredRun& run, std::string& error) = 0;
    // The runs of a unit (and of one part number, when part is not empty), oldest first, with
    // their figures. False with error.
    virtual bool history(const std::string& serial, const std::string& part,
                         std::vector<StoredRun>& runs, std::string& error) = 0;
    // The runs of selection, in the order they started, each with the figures it names. Only
    // what the line's figures need is read: each run's uuid, start, station, operator, serial,
    // part, lot, attempt, verdict and limit set (id, version, hash), and each figure's name,
    // value and limits.
    // False with error.
    virtual bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                             std::string& error) = 0;
    // The runs of selection with all their columns and figures (not their readings), one at a
    // time in the order they started (then by uuid), each handed to each as soon as it is
    // read: the store is never held whole (--export). each returns false to end the reading
    // there. False with error when the store could not be read (each is not called again). A
    // store that stands in front of another and gives no runs of its own reads none.
    virtual bool each_selected_run(const RunSelection& selection,
                                   const std::function<bool(const StoredRun&)>& each,
                                   std::string& error);
    // What the store does once the run's verdict is out, after finish_run(): an outbox forwards
    // the run it kept to the remote store, and its notice() says how that went.
    virtual void after_verdict() {}
    // A line to tell the user after the run has been kept (it waits to be forwarded), or "".
    virtual std::string notice() const { return ""; }
    // Whether that notice still fails the run's status (4): the run is kept, its verdict stands,
    // but the station cannot reach any server until something is installed.
    virtual bool notice_fails() const { return false; }
    // Forwards what waits in the station's outbox (--store-sync): report says what was done.
    // False with error when some still waits. A store with no outbox says that none waits.
    virtual bool forward(std::string& report, std::string& error);
    // How many runs wait in the outbox, and why (--store-status), in report; nothing is
    // forwarded. A store with no outbox says that none waits.
    virtual bool waiting(std::string& report, std::string& error);

    // Whether a run of serial (of part) passed, anywhere in the store. False with error when the
    // store could not be read at all.
    virtual bool passed_before(const std::string& serial, const std::string& part,
                               PassedBefore& answer, std::string& error);
    // The runs of station that started in window, counted. False with error.
    virtual bool count_day(const std::string& station, const DayWindow& window, DayCounts& counts,
                           std::string& error);
    // The store's state; for a server, a connection is tried (within its connect timeout, once
    // for a server that let a wait run out). False with error when the outbox cannot be read.
    virtual bool state(StoreState& out, std::string& error);

  protected:
    // The target as it may be shown: with no password.
    virtual std::string shown_target() const = 0;
};

// The counts of runs (of one station, started in one window), where first_verdict gives the
// verdict of a unit's first attempt that is not among them: nullopt when it cannot be known.
// Shared by every backend.
DayCounts count_runs(
    const std::vector<StoredRun>& runs,
    const std::function<std::optional<std::string>(const StoredRun& unit)>& first_verdict);

// Where the store is: its target (a SQLite file's name, or a PostgreSQL connection string or
// URI in libpq's syntax), and, for a server, the station's own SQLite outbox that each run is
// committed to first.
struct StoreTarget {
    std::string target;
    std::string outbox;
    // A store that is only read (--history, --store-status) is never made: a file that is not
    // there is an error.
    bool existing = false;
    // A store that is only read (--history, --stats): a SQLite file is opened for reading only,
    // so that read access to it is enough.
    bool read_only = false;
};

// The store of where, opened, its tables made or brought up to date. Null, with a one-line
// error naming the target (never its password), when it cannot be opened or is of a newer
// version than this program.
std::unique_ptr<RunStore> open_store(const StoreTarget& where, std::string& error);

// What ends a wait for a server (its connection, a statement) before its deadline: the signal
// the program was sent, or 0. Unset, each wait ends at its deadline alone.
void set_store_stop(std::function<int()> stop);

// Whether target names a PostgreSQL server (postgresql://..., postgres://... or key=value
// pairs libpq understands) rather than a SQLite file.
bool is_server_target(const std::string& target);

// The files SQLite keeps beside a database file while it is open or being written: its write-ahead
// log, its shared-memory index and its rollback journal (FILE-wal, FILE-shm, FILE-journal). No
// report may be one of them: SQLite would take it for its own, and delete or replay it.
inline constexpr const char* kSqliteSideSuffixes[] = {"-wal", "-shm", "-journal"};
// The file beside a SQLite store (FILE-ends) that keeps the ends of runs the store could not
// take, until its next run writes them there.
inline constexpr const char* kStoreEndsSuffix = "-ends";

// Whether libpq reads target as a connection string at all. Its own message about one it does
// not read may quote the whole text, password and all: it is never shown.
bool readable_server_target(const std::string& target);

// target as it may be shown in any output: a server's connection string rebuilt without its
// password; a file's name as it is.
std::string shown_target(const std::string& target);

// A fresh random UUID (version 4), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"; empty when the
// kernel gives no random bytes.
std::string new_run_uuid();

}  // namespace adda
