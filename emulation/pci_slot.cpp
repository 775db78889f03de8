// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/pci_slot.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "formats/parse_number.h"

namespace adda {

namespace {

// One field: empty or * is any; otherwise hexadecimal digits only, at most max.
template <typename Field>
bool parse_field(const std::string& text, std::uint64_t max, Field& value) {
    if (text.empty() || text == "*") {
        // The digits are read as unsigned, so no typed number can give -1 and it stays free to
        // mean any.
        value = -1;
        return true;
    }
    std::uint64_t v = 0;
    if (!parse_number(text, NumberBase::kHex, max, v)) {
        return false;
    }
    // The cast loses nothing because each caller's max fits its field: up to 0xFFFFFFFF in the
    // 64-bit domain, far less in the int fields.
    value = static_cast<Field>(v);
    return true;
}

}  // namespace

bool parse_pci_slot(const std::string& text, PciSlot& slot, std::string& error) {
    // Fields collect in a local copy, so slot keeps its old value when a later field turns out
    // bad.
    PciSlot s;
    const auto bad = [&](const char* what, const std::string& value) {
        error = "-s: '" + text + "': invalid " + what + " '" + value + "'";
        return false;
    };
    const auto colons = std::count(text.begin(), text.end(), ':');
    if (colons > 2) {
        error = "-s: '" + text + "': too many colons ([[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]])";
        return false;
    }
    std::string rest = text;
    if (colons > 0) {
        // Cutting at the last colon first leaves device and function in rest. "0000:01:04.0" gives
        // rest "04.0" and head "0000:01", which the first colon then splits into domain "0000" and
        // bus "01".
        const auto last = rest.rfind(':');
        std::string head = rest.substr(0, last);
        rest = rest.substr(last + 1);
        if (colons == 2) {
            const auto first = head.find(':');
            const std::string domain = head.substr(0, first);
            head = head.substr(first + 1);
            if (!parse_field(domain, 0xFFFFFFFF, s.domain)) {
                return bad("domain", domain);
            }
        }
        if (!parse_field(head, 0xFF, s.bus)) {
            return bad("bus", head);
        }
    }
    // Without a point, dot is npos and substr takes all of rest: "1:5" gives device "5" and leaves
    // the function at -1. ".1" gives an empty device, which matches any.
    const auto dot = rest.find('.');
    const std::string device = rest.substr(0, dot);
    if (!parse_field(device, 0x1F, s.device)) {
        return bad("device", device);
    }
    if (dot != std::string::npos) {
        const std::string function = rest.substr(dot + 1);
        if (!parse_field(function, 7, s.function)) {
            return bad("function", function);
        }
    }
    slot = s;
    return true;
}

std::vector<PciLocation> SlotFilteredBus::functions() {
    std::vector<PciLocation> shown = bus_.functions();
    std::erase_if(shown, [&](const PciLocation& where) { return !slot_.matches(domain_, where); });
    return shown;
}

bool SlotFilteredBus::read_config(const PciLocation& where, unsigned offset, unsigned len,
                                  std::uint32_t& value) {
    // The match comes first, so a read of a function outside the slot fails without reaching the
    // wrapped bus.
    return slot_.matches(domain_, where) && bus_.read_config(where, offset, len, value);
}

namespace {

// value in lower-case hexadecimal, with leading zeros to at least width digits.
void append_hex(std::string& out, std::uint32_t value, std::size_t width) {
    char digits[8];
    const char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    const auto count = static_cast<std::size_t>(end - digits);
    if (count < width) {
        out.append(width - count, '0');
    }
    out.append(digits, count);
}

}  // namespace

// As "%04x:%02x:%02x.%x" writes it, digit by digit: a record names its slot on every reading.
std::string slot_name(const PciAddress& slot) {
    std::string name;
    append_hex(name, slot.domain, 4);
    name += ':';
    append_hex(name, slot.where.bus, 2);
    name += ':';
    append_hex(name, slot.where.device, 2);
    name += '.';
    append_hex(name, slot.where.function, 1);
    return name;
}

bool parse_slot_name(const char* name, PciAddress& slot) {
    unsigned domain = 0;
    unsigned bus = 0;
    unsigned device = 0;
    unsigned function = 0;
    int used = 0;
    // %n does not count in sscanf's result, so 4 means all four numbers were read and used holds
    // where reading stopped. Only then is name[used] looked at: for "0000:01:04.0" it is name[12],
    // the closing NUL, while trailing text fails.
    if (std::sscanf(name, "%8x:%2x:%2x.%1x%n", &domain, &bus, &device, &function, &used) != 4 ||
        name[used] != '\0' || device > 0x1F || function > 7) {
        return false;
    }
    slot = PciAddress{domain,
                      PciLocation{static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device),
                                  static_cast<std::uint8_t>(function)}};
    return true;
}

}  // namespace adda
