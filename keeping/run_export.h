// SPDX-License-Identifier: GPL-2.0-or-later
// A kept run as --export writes it, for a spreadsheet, pandas or any reader of JSON lines: a
// CSV row per run and figure (RFC 4180, with a header row), or one JSON object a run.
#pragma once

#include <string>
#include <string_view>

#include "store/run_store.h"

namespace adda {

// A text cell as RFC 4180 has it: quoted (its quotes doubled) when it holds a comma, a quote,
// a carriage return or a line feed. A cell that begins with =, +, -, @, a tab or a carriage
// return, which a spreadsheet would take for a formula, is given a leading apostrophe (the
// form OWASP advises against formula injection) and quoted: it is shown as the text it is.
std::string csv_text_cell(std::string_view text);

// The header row, and the rows of a run: one per figure (a run with none: one, its figure
// cells empty). Each row ends in CR LF, as RFC 4180 has it.
std::string export_csv_header();
std::string export_csv_rows(const StoredRun& run);

// The run as one JSON object on one line, with its figures, ended by a line feed.
std::string export_json_line(const StoredRun& run);

}  // namespace adda
