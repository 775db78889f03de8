// SPDX-License-Identifier: GPL-2.0-or-later
// The name the program's messages begin with.
#pragma once

namespace adda {

// Each main names itself first thing; every one-line message (options, setup, the die path)
// begins with this name and a colon. "adda_test" until a main says otherwise.
void set_program_name(const char* name);
const char* program_name();

}  // namespace adda
