// SPDX-License-Identifier: GPL-2.0-or-later
#include "cards/serials_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emulation/pci_slot.h"
#include "formats/printable.h"
#include "unattended/run_options.h"

namespace adda {

namespace {

// A card's slot, whole ("0000:01:04.0"), against a slot as the user may give it ("01:04.0").
bool slot_covers(const std::string& pattern, const std::string& card_slot) {
    PciSlot want;
    PciSlot card;
    std::string error;
    if (!parse_pci_slot(pattern, want, error) || !parse_pci_slot(card_slot, card, error) ||
        card.domain < 0 || card.bus < 0 || card.device < 0 || card.function < 0) {
        return false;
    }
    return want.matches(
        static_cast<std::uint32_t>(card.domain),
        PciLocation{static_cast<std::uint8_t>(card.bus), static_cast<std::uint8_t>(card.device),
                    static_cast<std::uint8_t>(card.function)});
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool parse_serials_text(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t gap = line.find_first_of(" \t");
        std::string slot_error;
        PciSlot slot;
        if (gap == std::string::npos) {
            error = "--serials: line " + std::to_string(number) + " has no serial after its slot";
            return false;
        }
        const std::string slot_text = line.substr(0, gap);
        const std::string serial = trimmed(line.substr(gap));
        if (!parse_pci_slot(slot_text, slot, slot_error)) {
            error = "--serials: line " + std::to_string(number) + ": '" + printable(slot_text) +
                    "' is not a slot";
            return false;
        }
        RunOptions check;
        if (std::string serial_error; !parse_run_serial(serial, check, serial_error)) {
            error = "--serials: line " + std::to_string(number) + ": " + serial_error;
            return false;
        }
        out.emplace_back(slot_text, serial);
    }
    return true;
}

bool assign_serials(const std::string& serials_path, const std::vector<std::string>& serial_texts,
                    std::vector<BatchCard>& cards, std::string& error) {
    std::vector<std::pair<std::string, std::string>> given;
    if (!serials_path.empty()) {
        std::ifstream in(serials_path, std::ios::binary);
        if (!in) {
            error =
                "--serials: cannot read '" + printable(serials_path) + "': " + std::strerror(errno);
            return false;
        }
        // A folder opens, and reads as nothing: the run would go on with no serials at all.
        if (struct stat st{}; stat(serials_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error =
                "--serials: '" + printable(serials_path) + "' is a folder, not a file of serials";
            return false;
        }
        // A huge file, or one that never ends (a pipe, a device), is not read to its end.
        std::string text(kMaxSerialsFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSerialsFileBytes) {
            error = "--serials: '" + printable(serials_path) +
                    "' holds more than 1 MiB, not a file of serials";
            return false;
        }
        if (!parse_serials_text(text, given, error)) {
            return false;
        }
    }
    for (const std::string& value : serial_texts) {
        const std::size_t equals = value.find('=');
        PciSlot slot;
        std::string slot_error;
        if (equals == std::string::npos ||
            !parse_pci_slot(value.substr(0, equals), slot, slot_error)) {
            error = "--serial: '" + printable(value) +
                    "' names no card; with several cards it is SLOT=SERIAL";
            return false;
        }
        RunOptions check;
        if (std::string serial_error;
            !parse_run_serial(value.substr(equals + 1), check, serial_error)) {
            error = serial_error;
            return false;
        }
        given.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    }
    for (const auto& [slot, serial] : given) {
        BatchCard* match = nullptr;
        for (BatchCard& card : cards) {
            if (slot_covers(slot, card.slot)) {
                if (match != nullptr) {
                    error = "serial '" + printable(serial) + "': slot '" + printable(slot) +
                            "' holds more than one card";
                    return false;
                }
                match = &card;
            }
        }
        if (match == nullptr) {
            error = "serial '" + printable(serial) + "': no card of the run in slot '" +
                    printable(slot) + "'";
            return false;
        }
        if (!match->serial.empty()) {
            error = "card " + match->slot + " is given two serials";
            return false;
        }
        // A serial names one unit: two cards under one serial would mix their runs in the
        // unit's history.
        for (const BatchCard& other : cards) {
            if (&other != match && other.serial == serial) {
                error = "serial '" + printable(serial) + "' is given to two cards: " + other.slot +
                        " and " + match->slot;
                return false;
            }
        }
        match->serial = serial;
    }
    return true;
}

}  // namespace adda
