// SPDX-License-Identifier: GPL-2.0-or-later
// A unit's runs as the store keeps them, as --history shows them.
#pragma once

#include <string>
#include <vector>

#include "store/run_store.h"

namespace adda {

// The runs as --history lists them: a line for each, oldest first (attempt, start, verdict,
// readings and figures, station, part, lot and operator), or one JSON array of them.
std::string history_text(const std::string& serial, const std::vector<StoredRun>& runs);
std::string history_json(const std::vector<StoredRun>& runs);

}  // namespace adda
