// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/station_config.h"

#include <cstdlib>
#include <utility>

#include "formats/printable.h"
#include "host/program_name.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// The option's error in the file's words: "--samples: ..." is "samples: ...".
std::string as_key(const std::string& error) {
    // rfind started at position 0 can match only there, so this is a prefix test: a "--" further
    // on in the message is not touched, and an error without the dashes comes back as it is.
    return error.rfind("--", 0) == 0 ? error.substr(2) : error;
}

}  // namespace

// Each key goes through the parser of the option with the same name, so the file and the command
// line cannot come to accept different values. A key that has no rule here passes with "".
std::string station_value_check(const std::string& key, const std::string& value) {
    std::string error;
    // Scratch only: what the parsers store in it is dropped, and just their verdict and message
    // are used.
    RunOptions run;
    if (key == "samples") {
        return parse_run_samples(value, run, error) ? "" : as_key(error);
    }
    if (key == "duration") {
        return parse_run_duration(value, run, error) ? "" : as_key(error);
    }
    if (key == "station" || key == "part" || key == "lot" || key == "operator") {
        std::string name;
        const std::string option = "--" + key;
        return parse_run_name(option.c_str(), value, name, error) ? "" : as_key(error);
    }
    return "";
}

std::optional<int> read_station_config(StoreConfig& config, std::string& path) {
    const auto environment = [](const char* name) { return std::getenv(name); };
    path = store_config_path(environment);
    std::string error;
    bool misuse = false;
    // getenv gives null for an unset variable, which must not reach a std::string; "" stands for
    // no HOME.
    const char* home = std::getenv("HOME");
    if (!read_store_config(path, home == nullptr ? "" : home, config, error, misuse,
                           station_value_check)) {
        print_error_line(printable(error));
        return misuse ? exit_status::kMisuse : exit_status::kNoAccess;
    }
    return std::nullopt;
}

void prefill_from_config(const StoreConfig& config, RunOptions& run) {
    for (auto [given, from] :
         {std::pair{&run.operator_name, &config.operator_name},
          std::pair{&run.station, &config.station}, std::pair{&run.part, &config.part},
          std::pair{&run.lot, &config.lot}}) {
        if (given->empty()) {
            *given = *from;
        }
    }
    // Either length on the command line rules out both of the file's: with --duration given, a
    // samples value in the file must not add a second limit.
    if (run.samples || run.duration_s) {
        return;
    }
    std::string error;
    // When the file holds both lengths, samples wins and duration is not looked at. The parsers'
    // results are ignored because station_value_check already passed these values through the same
    // parsers.
    if (!config.samples.empty()) {
        parse_run_samples(config.samples, run, error);
    } else if (!config.duration.empty()) {
        parse_run_duration(config.duration, run, error);
    }
}

}  // namespace adda
