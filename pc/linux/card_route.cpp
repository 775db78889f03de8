// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/card_route.h"

#include <cinttypes>
#include <cstdio>

namespace adda {

namespace {

// Both bytes of the 16-bit register must lie in the range, whose end is inclusive: a BAR at
// D000-D0FF holds port D0FE but not D0FF, whose second byte would be D100. The sum is made in 64
// bits, so port FFFF gives 10000 and does not wrap to 0.
bool holds_register(const KernelBar& bar, std::uint16_t port) {
    const std::uint64_t first = port;
    const std::uint64_t last = first + 1;
    return (bar.flags & kIoResourceIo) != 0 && bar.start <= first && last <= bar.end;
}

// Expects a BAR that holds_register() turned down. The tests run from the flags to the range, so
// the last branch is left with one case: port equals the BAR's end, and the register's second byte
// falls outside.
std::string why_not(const KernelBar& bar, unsigned n, std::uint16_t port) {
    char text[160];
    if ((bar.flags & kIoResourceIo) == 0) {
        if ((bar.flags & kIoResourceMem) != 0) {
            std::snprintf(text, sizeof text, "the card's BAR %u is a memory range", n);
        } else if (bar.flags == 0 && bar.start == 0 && bar.end == 0) {
            std::snprintf(text, sizeof text, "the kernel lists no range for the card's BAR %u", n);
        } else {
            std::snprintf(text, sizeof text, "the card's BAR %u is not an I/O range", n);
        }
    } else if (port < bar.start || port > bar.end) {
        std::snprintf(text, sizeof text,
                      "the kernel placed the card's BAR %u at %04" PRIX64 ", not %04X", n,
                      bar.start, port);
    } else {
        std::snprintf(text, sizeof text,
                      "the card's BAR %u ends at %04" PRIX64 ", inside the register at %04X-%04X",
                      n, bar.end, port, static_cast<unsigned>(port) + 1);
    }
    return text;
}

}  // namespace

std::string io_decoding_off(std::uint16_t command) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the card does not decode its I/O ports (its PCI command register reads "
                  "%04Xh, I/O space bit 0 clear), so every read would give FFFFh",
                  static_cast<unsigned>(command));
    return text;
}

std::string io_decoding_fix(const std::string& slot) {
    return "turn its I/O decoding on as root with setpci -s " + slot + " COMMAND=0x1:0x1";
}

KernelBars parse_kernel_bars(std::string_view table) {
    KernelBars bars{};
    const std::string text(table);
    const char* p = text.c_str();
    for (KernelBar& bar : bars) {
        int used = 0;
        // %n stores how many characters were read and is not counted in the result, so three
        // fields make a full line. %x skips leading white space, newlines too, which lets the next
        // pass start right where this one stopped.
        if (std::sscanf(p, "%" SCNx64 " %" SCNx64 " %" SCNx64 "%n", &bar.start, &bar.end,
                        &bar.flags, &used) != 3) {
            // A line cut short may already have filled start or end, so the BAR is cleared; those
            // after it are still zero.
            bar = KernelBar{};
            break;
        }
        p += used;
    }
    return bars;
}

CardRoute card_route(const std::string& devices, const PciAddress& card, const KernelBars& bars,
                     std::uint16_t port, std::optional<unsigned> bar_read) {
    CardRoute route;
    // An index outside the array counts as not known, before it can index bars below.
    if (bar_read && *bar_read >= kCardBarCount) {
        bar_read.reset();
    }
    std::optional<unsigned> taken;
    if (bar_read && holds_register(bars[*bar_read], port)) {
        taken = bar_read;
    }
    // Skipped when bar_read was taken; otherwise the lowest-numbered BAR that holds the register
    // wins.
    for (unsigned n = 0; !taken && n < kCardBarCount; ++n) {
        if (holds_register(bars[n], port)) {
            taken = n;
        }
    }
    if (!taken) {
        if (bar_read) {
            route.why = why_not(bars[*bar_read], *bar_read, port);
        } else {
            char text[120];
            std::snprintf(text, sizeof text,
                          "none of the card's BARs is an I/O range that holds %04X-%04X", port,
                          static_cast<unsigned>(port) + 1);
            route.why = text;
        }
        return route;
    }
    route.bar = taken;
    route.path = devices + "/" + slot_name(card) + "/resource" + std::to_string(*taken);
    route.start = bars[*taken].start;
    return route;
}

}  // namespace adda
