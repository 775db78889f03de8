// SPDX-License-Identifier: GPL-2.0-or-later
// Each card's unit in a run of several cards: the serials file (--serials) and the serials
// given one by one (--serial SLOT=SN), matched to the cards by their slots.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace adda {

struct BatchCard {
    std::string slot;  // "0000:01:04.0"
    std::string serial;
};

// The most a --serials file may hold: it has a line a card.
inline constexpr std::size_t kMaxSerialsFileBytes = std::size_t{1024} * 1024;

// The lines of a --serials file as pairs of slot and serial; false with error naming the line.
bool parse_serials_text(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& out, std::string& error);

// Each card's unit: the lines of the file at serials_path (none when empty; blank lines and
// lines that begin with # skipped), then each "SLOT=SN" of serial_texts; a SLOT may be short
// ("01:04.0"). A serial given for a slot no card of the batch sits in, two for one card, or one
// serial for two cards, is an error.
bool assign_serials(const std::string& serials_path, const std::vector<std::string>& serial_texts,
                    std::vector<BatchCard>& cards, std::string& error);

}  // namespace adda
