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
};

// The configuration file's name: ADDA_TEST_CONFIG's, or the installed one (ADDA_STORE_CONFIG).
std::string store_config_path(const std::function<const char*(const char*)>& environment);

// Reads path: "KEY = VALUE" lines, blank lines and lines that begin with '#'; each key once; a
// value wholly in double or single quotes is the text between them. A value that begins with
// "~/" is under home. A file that is not there says nothing. False, out untouched, with one
// line ("PATH line N: ...") in error for a line that is not understood or a file larger than
// 64 KiB (misuse is true), or a file that cannot be read or is not a regular file: a FIFO
// (never waited on), a device (misuse is false).
bool read_store_config(const std::string& path, const std::string& home, StoreConfig& out,
                       std::string& error, bool& misuse);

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
