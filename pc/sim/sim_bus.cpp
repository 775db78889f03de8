// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/sim/sim_bus.h"

#include <algorithm>

namespace adda {

// Fills in only the identifiers and the class code. Class code 0x020000 is stored as 0x02000000,
// which leaves the byte at 0x08, the revision, at zero.
SimFunction SimFunction::make(PciLocation where, std::uint16_t vendor, std::uint16_t device,
                              std::uint32_t class_code) {
    SimFunction f;
    f.where = where;
    f.set16(0x00, vendor);
    f.set16(0x02, device);
    f.set32(0x08, class_code << 8);  // revision 0 below the class code
    return f;
}

// Configuration space is little-endian, so the low byte goes to the lower offset.
void SimFunction::set16(unsigned offset, std::uint16_t value) {
    set8(offset, static_cast<std::uint8_t>(value));
    set8(offset + 1, static_cast<std::uint8_t>(value >> 8));
}

// Low half first: 0x12345678 at 0x10 is stored as 78 56 34 12.
void SimFunction::set32(unsigned offset, std::uint32_t value) {
    set16(offset, static_cast<std::uint16_t>(value));
    set16(offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// Sorting after each addition keeps functions() in location order. Adding can move the entries, so
// a pointer from an earlier find must not be used afterwards.
void SimBus::add(const SimFunction& function) {
    table_.push_back(function);
    std::sort(table_.begin(), table_.end(),
              [](const SimFunction& a, const SimFunction& b) { return a.where < b.where; });
}

// The pointer leads into the table itself, so changes made through it show in later reads.
SimFunction* SimBus::find(const PciLocation& where) {
    for (SimFunction& f : table_) {
        if (f.where == where) {
            return &f;
        }
    }
    return nullptr;
}

std::vector<PciLocation> SimBus::functions() {
    std::vector<PciLocation> all;
    all.reserve(table_.size());
    for (const SimFunction& f : table_) {
        all.push_back(f.where);
    }
    return all;
}

bool SimBus::read_config(const PciLocation& where, unsigned offset, unsigned len,
                         std::uint32_t& value) {
    const SimFunction* f = find(where);
    // A read may end exactly at the last byte. On failure value is left untouched.
    if (f == nullptr || offset + len > f->config.size()) {
        return false;
    }
    value = little_endian(&f->config[offset], len);
    return true;
}

}  // namespace adda
