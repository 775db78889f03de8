// SPDX-License-Identifier: GPL-2.0-or-later
// Process setup: standard input, output and error are always there.
#pragma once

namespace adda {

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no file the program
// opens later takes the place of standard input, output or error. Called first in main.
void open_missing_standard_descriptors();

}  // namespace adda
