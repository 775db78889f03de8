// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/sim_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace adda {

namespace {

// Decimal or 0x-prefixed hexadecimal, digits only, at most max.
bool parse_number(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t v = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (v > max) {
            return false;
        }
    }
    value = v;
    return true;
}

// Digits with at most one decimal point, nothing around them: the same rule as for the
// other numbers, where strtod alone would take leading blanks and signs.
bool parse_percent(const std::string& text, double& value) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 100.0) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

std::string sim_usage() {
    return std::string(
               "Usage: adda_test_sim [OPTION]...\n"
               "Runs the PCI-12 bit AD/DA card test program on a simulated PC that carries the "
               "card.\n"
               "The first options describe the simulated hardware, the others are the program's "
               "own.\n"
               "\n"
               "  --no-bios           the PCI BIOS presence check fails\n"
               "  --no-card           no device with the card's identifiers on the bus\n"
               "  --bar N=VALUE       Base Address Register N (0 to 5) holds VALUE (32-bit)\n"
               "  --irq N             the card's Interrupt Line byte (0 to 255)\n"
               "  --word VALUE        every read of the card's register returns VALUE (16-bit)\n"
               "  --humidity PERCENT  the sensor reads this steady humidity (0 to 100 %RH)\n"
               "  --card BUS:DEV.FN   one more card, with the default resources, at that slot\n"
               "  --trace FILE        write one line per register access to FILE\n"
               "\n") +
           program_options_usage() +
           "\n"
           "Numbers are decimal or 0x hexadecimal. The default card sits at bus 1, device 4,\n"
           "function 0, with BAR0 a memory BAR, BAR2 = 0x0000E001 (I/O base E000), the other\n"
           "BARs 0 and Interrupt Line 11; its sensor drifts around 45 %RH. --bar and --irq\n"
           "describe that card; one placed with --card has the default resources.\n"
           "\n"
           "The manual: man adda_test_sim\n";
}

bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       ProgramOptions& program, std::string& error) {
    ArgReader args(argc, argv);
    while (args.next()) {
        const Taken shared = take_program_option(args, program, error);
        if (shared == Taken::Error) {
            return false;
        }
        if (shared == Taken::Yes) {
            continue;
        }
        const std::string& arg = args.name();
        std::string value;
        const auto take_value = [&]() { return args.value(value, error); };
        const auto no_value = [&]() { return args.no_value(error); };
        std::uint64_t number = 0;
        if (arg == "--no-bios") {
            if (!no_value()) {
                return false;
            }
            options.bios = false;
        } else if (arg == "--no-card") {
            if (!no_value()) {
                return false;
            }
            options.card = false;
        } else if (arg == "--bar") {
            if (!take_value()) {
                return false;
            }
            const auto sep = value.find('=');
            std::uint64_t n = 0;
            if (sep == std::string::npos || !parse_number(value.substr(0, sep), 5, n) ||
                !parse_number(value.substr(sep + 1), 0xFFFFFFFFu, number)) {
                error =
                    "--bar: '" + value + "' is not N=VALUE with N from 0 to 5 and a 32-bit VALUE";
                return false;
            }
            options.bars.at(n) = static_cast<std::uint32_t>(number);
        } else if (arg == "--irq") {
            if (!take_value()) {
                return false;
            }
            if (!parse_number(value, 255, number)) {
                error = "--irq: '" + value + "' is not a number from 0 to 255";
                return false;
            }
            options.interrupt_line = static_cast<std::uint8_t>(number);
        } else if (arg == "--word") {
            if (!take_value()) {
                return false;
            }
            if (!parse_number(value, 0xFFFF, number)) {
                error = "--word: '" + value + "' is not a 16-bit number (0 to 0xFFFF)";
                return false;
            }
            options.word = static_cast<std::uint16_t>(number);
        } else if (arg == "--humidity") {
            if (!take_value()) {
                return false;
            }
            double percent = 0;
            if (!parse_percent(value, percent)) {
                error = "--humidity: '" + value + "' is not a humidity from 0 to 100";
                return false;
            }
            options.humidity = percent;
        } else if (arg == "--trace") {
            if (!take_value()) {
                return false;
            }
            if (value.empty()) {
                error = "--trace: needs a file name";
                return false;
            }
            options.trace_path = value;
        } else if (arg == "--card") {
            if (!take_value()) {
                return false;
            }
            PciSlot slot;
            std::string slot_error;
            if (!parse_pci_slot(value, slot, slot_error) || slot.domain >= 0 || slot.bus < 0 ||
                slot.device < 0 || slot.function < 0) {
                error = "--card: '" + value + "' is not BUS:DEVICE.FUNCTION (hexadecimal)";
                return false;
            }
            options.extra_cards.push_back(PciLocation{static_cast<std::uint8_t>(slot.bus),
                                                      static_cast<std::uint8_t>(slot.device),
                                                      static_cast<std::uint8_t>(slot.function)});
        } else {
            error = not_an_option(arg);
            return false;
        }
    }
    if (options.word && options.humidity) {
        error = "--word and --humidity both say what the register reads: give one of them";
        return false;
    }
    for (std::size_t n = 0; n < options.extra_cards.size(); ++n) {
        const PciLocation& where = options.extra_cards[n];
        const bool taken =
            sim_location_taken(options, where) ||
            std::find(options.extra_cards.begin(),
                      options.extra_cards.begin() + static_cast<std::ptrdiff_t>(n),
                      where) != options.extra_cards.begin() + static_cast<std::ptrdiff_t>(n);
        if (taken) {
            char text[16];
            std::snprintf(text, sizeof text, "%02x:%02x.%x", where.bus, where.device,
                          where.function);
            error = std::string("--card: ") + text + " is taken by another device";
            return false;
        }
    }
    return true;
}

}  // namespace adda
