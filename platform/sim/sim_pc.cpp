/*
 * Turns command-line options into a description of a simulated PC and builds its PCI bus from it.
 * parse_sim_options writes accepted values into SimPcOptions, using two number parsers that reject
 * trailing text and out-of-range values; make_sim_bus copies the card's settings into
 * configuration registers, and sim_card_port works out from the same BARs where the register
 * answers. Both must be given the same options, or bus and port would disagree.
 */
#include "platform/sim/sim_pc.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

// Decimal or 0x-prefixed hexadecimal, digits only, at most max.
bool parse_number(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    // A leading zero alone does not mean octal: 010 is ten. A bare 0x is too short for the
    // hexadecimal branch and fails at the x.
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
        // Checked after each digit so v cannot wrap: with the largest limit used here, FFFFFFFFh,
        // the next step reaches at most FFFFFFFFh * 16 + 15, well inside 64 bits. With max 255,
        // the text 256 goes 2, 25, 256 and is refused.
        if (v > max) {
            return false;
        }
    }
    value = v;
    return true;
}

bool parse_percent(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtod reports overflow through errno and does not clear it on success, so an old error
    // would otherwise count against this value.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // 45% is refused because parsing stops at the percent sign; the finite test catches nan, which
    // neither range comparison would.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 100.0) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace

// The closing lines restate the defaults in SimPcOptions and kSimCardLocation and must change with
// them.
const char* sim_usage() {
    return "Usage: adda_test_sim [OPTION]...\n"
           "Runs the PCI-12 bit AD/DA card test program on a simulated PC that carries the card.\n"
           "The options describe the simulated hardware; the program itself takes none.\n"
           "\n"
           "  --no-bios           the PCI BIOS presence check fails\n"
           "  --no-card           no device with the card's identifiers on the bus\n"
           "  --bar N=VALUE       Base Address Register N (0 to 5) holds VALUE (32-bit)\n"
           "  --irq N             the card's Interrupt Line byte (0 to 255)\n"
           "  --word VALUE        every read of the card's register returns VALUE (16-bit)\n"
           "  --humidity PERCENT  the sensor reads this steady humidity (0 to 100 %RH)\n"
           "  --trace FILE        write one line per register access to FILE\n"
           "  --help              show this help and exit\n"
           "\n"
           "Numbers are decimal or 0x hexadecimal. The default card sits at bus 1, device 4,\n"
           "function 0, with BAR0 a memory BAR, BAR2 = 0x0000E001 (I/O base E000), the other\n"
           "BARs 0 and Interrupt Line 11; its sensor drifts around 45 %RH.\n";
}

// Settings are applied as they are met, so a repeated option keeps its last value (--bar
// separately for each N), and a failure leaves the earlier ones in options. --help does not end
// the loop: a bad option after it still fails.
bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        const auto eq = arg.find('=');
        // Only the first equals sign splits, so --bar=2=0xE001 becomes --bar with the value
        // 2=0xE001, the same as from --bar 2=0xE001.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        const auto take_value = [&]() {
            if (has_value) {
                return true;
            }
            if (i + 1 >= argc) {
                error = "option '" + arg + "' needs a value";
                return false;
            }
            // Advancing i keeps the loop from reading the value as an option; the next argument is
            // taken even if it begins with dashes.
            value = argv[++i];
            return true;
        };
        const auto no_value = [&]() {
            if (has_value) {
                error = "option '" + arg + "' takes no value";
                return false;
            }
            return true;
        };
        std::uint64_t number = 0;
        if (arg == "--help") {
            if (!no_value()) {
                return false;
            }
            options.help = true;
        } else if (arg == "--no-bios") {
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
            // The limit 5 keeps n inside the six BARs, so at(n) below cannot throw.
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
        } else {
            // Uses argv[i] rather than arg, which has lost any =value part by now.
            error = "unknown option '" + std::string(argv[i]) + "' (try --help)";
            return false;
        }
    }
    return true;
}

SimBus make_sim_bus(const SimPcOptions& options) {
    SimBus bus;
    // Other functions on the bus, so the search has something to pass over.
    bus.add(SimFunction::make({0, 0, 0}, 0x8086, 0x1237, 0x060000));  // host bridge
    // The bus registers of this header place bus 1, where the card sits, behind the bridge; 0x1A
    // holds the highest bus number below it.
    SimFunction bridge = SimFunction::make({0, 0x1E, 0}, 0x8086, 0x244E, 0x060400);
    bridge.set8(0x0E, 0x01);  // header type 1
    bridge.set8(0x19, 0x01);  // secondary bus 1
    bridge.set8(0x1A, 0x01);
    bus.add(bridge);
    bus.add(SimFunction::make({0, 0x1F, 0}, 0x8086, 0x7000, 0x060100));  // ISA bridge
    SimFunction other = SimFunction::make({1, 0, 0}, 0x6666, 0x0100, 0x118000);
    // Bit 0 marks an I/O BAR, so this one decodes base D000h.
    other.set32(0x10, 0x0000D001);
    bus.add(other);  // same vendor, another device: the search must not stop here

    if (options.card) {
        SimFunction card = SimFunction::make(kSimCardLocation, 0x6666, 0x0200, 0x118000);
        card.set16(0x04, 0x0003);  // I/O and memory decoding on
        card.set8(0x08, 0x01);     // revision
        // BARs are consecutive 32-bit registers from 0x10: BAR2 lands at 0x10 + 4 * 2 = 0x18.
        for (unsigned n = 0; n < options.bars.size(); ++n) {
            card.set32(0x10 + 4 * n, options.bars.at(n));
        }
        card.set16(0x2C, 0x6666);  // subsystem vendor
        card.set16(0x2E, 0x0200);  // subsystem
        card.set8(0x3C, options.interrupt_line);
        card.set8(0x3D, 0x01);  // INTA#
        bus.add(card);
    }
    return bus;
}

// The default BAR2, 0x0000E001, gives E000h: the mask drops bit 0, the I/O flag, and the cast
// keeps 16 bits. A BAR of 0 or 1 masks to 0 and is passed over; 0 comes back when all four do.
std::uint16_t sim_card_port(const SimPcOptions& options) {
    for (unsigned n = 2; n <= 5; ++n) {
        const auto base = static_cast<std::uint16_t>(options.bars.at(n) & 0xFFFE);
        if (base != 0) {
            return base;
        }
    }
    return 0;
}
