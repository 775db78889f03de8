// SPDX-License-Identifier: GPL-2.0-or-later
// The command line that both programs share: -s, --log, --help and --version.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "emulation/pci_slot.h"

namespace adda {

inline constexpr const char* kPackageVersion = ADDA_VERSION;

// The arguments one at a time. "--name=value" is split at the first '='; "-sVALUE" is -s with
// its value attached, as getopt gives it.
class ArgReader {
  public:
    ArgReader(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
    // Moves to the next argument; false when there is none.
    bool next();
    const std::string& name() const { return name_; }
    // The option's value: attached, or the next argument. False, with error set, when none.
    bool value(std::string& value, std::string& error);
    // False, with error set, when a value was attached to an option that takes none.
    bool no_value(std::string& error) const;

  private:
    int argc_;
    const char* const* argv_;
    int i_ = 0;
    std::string name_;
    std::optional<std::string> attached_;
};

struct ProgramOptions {
    std::optional<PciSlot> slot;
    std::string log_path;
    bool help = false;
    bool version = false;
};

enum class Taken { Yes, NotOurs, Error };

// Takes the reader's current option if it is one of the shared ones.
Taken take_program_option(ArgReader& args, ProgramOptions& options, std::string& error);

// Usage lines of the shared options.
const char* program_options_usage();

// Writes text to stdout; false when it could not be written whole (a closed or full output).
bool print_out(const std::string& text);

// What --version prints.
std::string version_text();

// What a main does with the shared options before anything is drawn. Returns -1 to go on, or
// the exit status: --help and --version print and end (1 when stdout cannot take it); a --log
// file that cannot be opened ends with one line (status 1). The open record is left in log.
class ReadingLog;
int start_program(const char* name, const ProgramOptions& options, const std::string& usage,
                  std::unique_ptr<ReadingLog>& log);

// The error for an argument that no option took.
std::string not_an_option(const std::string& arg);

}  // namespace adda
