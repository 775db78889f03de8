// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/program_options.h"

#include <cstdio>

#include "backends/linux/csv_reading_log.h"
#include "backends/linux/exit_status.h"
#include "backends/linux/printable.h"
#include "backends/linux/program_name.h"
#include "services/reading_log.h"  // IWYU pragma: keep

namespace adda {

void add_program_options(OptionTable& table, ProgramOptions& options) {
    table.add({nullptr, 's', "[[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]]",
               "use only the card in this slot (hexadecimal, as lspci -s)",
               [&options](const std::string& value, std::string& error) {
                   PciSlot slot;
                   if (!parse_pci_slot(value, slot, error)) {
                       return false;
                   }
                   options.slot = slot;
                   return true;
               }});
    table.add({"log", 0, "FILE", "append one CSV line per loopback reading to FILE",
               [&options](const std::string& value, std::string& error) {
                   if (value.empty()) {
                       error = "--log: needs a file name";
                       return false;
                   }
                   options.log_path = value;
                   return true;
               }});
    table.add({"help", 'h', nullptr, "show this help and exit",
               [&options](const std::string&, std::string&) { return options.help = true; }});
    table.add({"version", 0, nullptr, "show the version and exit",
               [&options](const std::string&, std::string&) { return options.version = true; }});
}

std::string help_text(const char* program, const std::string& description, const OptionTable& table,
                      const std::string& notes) {
    // The package's build names the installed page; a build in the source tree, the page there.
#if ADDA_INSTALLED_MANUAL
    const std::string manual = std::string("man ") + program;
#else
    const std::string manual = std::string("man -l man/") + program + ".1";
#endif
    return std::string("Usage: ") + program + " [OPTION]...\n" + description + "\n" +
           table.usage() + (notes.empty() ? "" : "\n" + notes) + "\nThe manual: " + manual + "\n";
}

std::string version_text(const char* program) {
    return std::string(program) + " " + kPackageVersion + "\n";
}

bool print_out(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

Start start_program(const ProgramOptions& options, const std::string& help) {
    Start start;
    if (options.help || options.version) {
        const bool written = print_out(options.help ? help : version_text(program_name()));
        start.exit_status = written ? exit_status::kPassed : exit_status::kNoAccess;
        return start;
    }
    if (!options.log_path.empty()) {
        std::string error;
        start.log = CsvReadingLog::open(options.log_path, error);
        if (!start.log) {
            std::fprintf(stderr, "%s: %s\n", program_name(), printable(error).c_str());
            start.exit_status = exit_status::kNoAccess;
        }
    }
    return start;
}

}  // namespace adda
