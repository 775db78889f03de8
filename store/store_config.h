// SPDX-License-Identifier: GPL-2.0-or-later
// Where a station keeps its runs: the configuration file (installed with every line commented
// out), overridden by the environment, overridden by the command line.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace adda {

// The environment variables: the store's target, the outbox of a server's runs, and another
// configuration file.
inline constexpr const char* kStoreVariable = "ADDA_TEST_STORE";
inline constexpr const char* kOutboxVariable = "ADDA_TEST_OUTBOX";
inline constexpr const char* kConfigVariable = "ADDA_TEST_CONFIG";

// What the configuration file says; empty: nothing.
struct StoreConfig {
    std::string store;   // "store = TARGET"
    std::string outbox;  // "outbox = FILE"
    std::string limits;  // "limits = FILE": the station's limit set
    // What the operator's panel (--panel) is pre-filled with where its command line gives
    // nothing; the other commands check these keys and take their command line's alone.
    std::string station;
    std::string part;
    std::string lot;
    std::string operator_name;  // "operator = NAME"
    // "serial_pattern = ERE": the POSIX extended expression each whole serial matches (it
    // compiles: SerialPattern::compile took it); empty: any serial.
    std::string serial_pattern;
    std::string reports;  // "reports = DIR": the folder of each unit's reports
    // "start = auto": a set starts once every card has its serial; "key" (the default): on
    // Enter.
    bool start_auto = false;
    bool bell = true;  // "bell = on|off" (on by default): the bell on a FAIL or an ERROR
    // "samples = N" or "duration = TIME", as the file gives them (at most one), each checked
    // by the run's own rule (the check read_store_config is handed); empty: not given.
    std::string samples;
    std::string duration;
};

// The configuration's keys, in the order the file's page lists them.
inline constexpr const char* kConfigKeys[] = {
    "store",          "outbox",  "limits", "station", "part",    "lot",     "operator",
    "serial_pattern", "reports", "start",  "bell",    "samples", "duration"};

// The check of a key whose rule another room owns (the unit's names, the run's length): "" when
// value is good for key, or why not, in the words of a line that names the key ("samples: '0' is
// not a count from 1 to 1000000").
using ConfigValueCheck =
    std::function<std::string(const std::string& key, const std::string& value)>;

// The configuration file's name: ADDA_TEST_CONFIG's, or the installed one (ADDA_STORE_CONFIG).
std::string store_config_path(const std::function<const char*(const char*)>& environment);

// Reads path: "KEY = VALUE" lines, blank lines and lines that begin with '#' (a UTF-8 byte
// order mark before the first line left out); each key once; a
// value wholly in double or single quotes is the text between them. A file's or a folder's
// value (store, outbox, limits, reports) that begins with "~/" is under home. start is auto or
// key, bell on or off, serial_pattern compiles, samples and duration are not both given, and
// check (when given) takes station, part, lot, operator, samples and duration. A file that is
// not there says nothing. False, out untouched, with one line ("PATH line N: ...", naming the
// key) in error for a line that is not understood or a file larger than 64 KiB (misuse is
// true), or a file that cannot be read or is not a regular file: a FIFO (never waited on), a
// device (misuse is false).
bool read_store_config(const std::string& path, const std::string& home, StoreConfig& out,
                       std::string& error, bool& misuse, const ConfigValueCheck& check = nullptr);

// The outbox of a server's runs: ADDA_TEST_OUTBOX's, the configuration file's, or
// XDG_STATE_HOME/adda-test/outbox.db (HOME/.local/state/... when XDG_STATE_HOME is not set);
// empty when there is no home folder either.
std::string outbox_path(const std::function<const char*(const char*)>& environment,
                        const StoreConfig& config);

// The store's target, from the first that gives one: the command line's (option), the
// environment's (set and empty: no store at all), the configuration file's. Empty: no store.
std::string store_target(const std::string& option,
                         const std::function<const char*(const char*)>& environment,
                         const StoreConfig& config);

}  // namespace adda
