// SPDX-License-Identifier: GPL-2.0-or-later
// A value that may be missing, as the reports' JSON gives it: null where there is none.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace adda {

// The number, or null where there is no figure.
inline nlohmann::ordered_json json_number_or_null(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

// The text, or null where it is empty (a serial, part, lot or operator not given).
inline nlohmann::ordered_json json_text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

}  // namespace adda
