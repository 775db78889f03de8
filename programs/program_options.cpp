// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/program_options.h"

#include <cstdio>

#include "backends/linux/csv_reading_log.h"
#include "backends/linux/exit_status.h"
#include "backends/linux/printable.h"
#include "services/reading_log.h"  // IWYU pragma: keep

namespace adda {

bool ArgReader::next() {
    if (i_ + 1 >= argc_) {
        return false;
    }
    std::string arg = argv_[++i_];
    attached_.reset();
    if (arg.rfind("--", 0) == 0) {
        const auto eq = arg.find('=');
        if (eq != std::string::npos) {
            attached_ = arg.substr(eq + 1);
            arg.resize(eq);
        }
    } else if (arg.size() > 2 && arg.rfind("-s", 0) == 0) {
        attached_ = arg.substr(2);
        arg.resize(2);
    }
    name_ = arg;
    return true;
}

bool ArgReader::value(std::string& value, std::string& error) {
    if (attached_) {
        value = *attached_;
        return true;
    }
    if (i_ + 1 >= argc_) {
        error = "option '" + name_ + "' needs a value";
        return false;
    }
    value = argv_[++i_];
    return true;
}

bool ArgReader::no_value(std::string& error) const {
    if (attached_) {
        error = "option '" + name_ + "' takes no value";
        return false;
    }
    return true;
}

Taken take_program_option(ArgReader& args, ProgramOptions& options, std::string& error) {
    const std::string& name = args.name();
    std::string value;
    if (name == "-s") {
        PciSlot slot;
        if (!args.value(value, error) || !parse_pci_slot(value, slot, error)) {
            return Taken::Error;
        }
        options.slot = slot;
        return Taken::Yes;
    }
    if (name == "--log") {
        if (!args.value(value, error)) {
            return Taken::Error;
        }
        if (value.empty()) {
            error = "--log: needs a file name";
            return Taken::Error;
        }
        options.log_path = value;
        return Taken::Yes;
    }
    if (name == "--help" || name == "--version") {
        if (!args.no_value(error)) {
            return Taken::Error;
        }
        (name == "--help" ? options.help : options.version) = true;
        return Taken::Yes;
    }
    return Taken::NotOurs;
}

const char* program_options_usage() {
    return "  -s [[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]]\n"
           "                      use only the card in this slot (hexadecimal, as lspci -s)\n"
           "  --log FILE          append one CSV line per reading of the loopback test to FILE\n"
           "  --help              show this help and exit\n"
           "  --version           show the version and exit\n";
}

bool print_out(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

std::string version_text() {
    return std::string("adda_test ") + kPackageVersion + "\n";
}

int start_program(const char* name, const ProgramOptions& options, const std::string& usage,
                  std::unique_ptr<ReadingLog>& log) {
    if (options.help) {
        return print_out(usage) ? exit_status::kPassed : exit_status::kNoAccess;
    }
    if (options.version) {
        return print_out(version_text()) ? exit_status::kPassed : exit_status::kNoAccess;
    }
    if (!options.log_path.empty()) {
        std::string error;
        log = CsvReadingLog::open(options.log_path, error);
        if (!log) {
            std::fprintf(stderr, "%s: %s\n", name, printable(error).c_str());
            return exit_status::kNoAccess;
        }
    }
    return -1;
}

std::string not_an_option(const std::string& arg) {
    if (arg.rfind('-', 0) == 0) {
        return "unknown option '" + arg + "' (try --help)";
    }
    return "unexpected argument '" + arg + "' (try --help)";
}

}  // namespace adda
