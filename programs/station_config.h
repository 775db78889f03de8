// SPDX-License-Identifier: GPL-2.0-or-later
// The station's configuration file as the programs read it: each key checked by the rule that
// owns it (the unit's names and the run's length by the run's own options), and what it
// pre-fills in the operator's panel.
#pragma once

#include <optional>
#include <string>

#include "store/store_config.h"
#include "unattended/run_options.h"

namespace adda {

// The check read_store_config is handed: station, part, lot and operator are names as
// --station, --part, --lot and --operator take them (1 to 64 printable characters, not only
// spaces), samples and duration as --samples and --duration take them. "" or why not, naming
// the key ("samples: '0' is not a count from 1 to 1000000").
std::string station_value_check(const std::string& key, const std::string& value);

// The configuration file (store_config_path: ADDA_TEST_CONFIG's or the installed one, "~/"
// under HOME) read with station_value_check into config, and its name into path. The exit
// status when the program ends here, with its one line on stderr: 2 for a file not understood
// (a bad value: the file, the line and the key), 4 for one that cannot be read.
std::optional<int> read_station_config(StoreConfig& config, std::string& path);

// The panel's pre-fill: run's operator, station, part and lot, each from config where run has
// none, and its length (samples or duration) where run gives neither. The command line's own
// always stand. config has been read by read_station_config (its values are good).
void prefill_from_config(const StoreConfig& config, RunOptions& run);

}  // namespace adda
