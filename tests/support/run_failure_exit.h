// SPDX-License-Identifier: GPL-2.0-or-later
// For a death test of a backend's failure: the body ends its process as the program's one place
// that catches a run's failure would end it, with the failure's line on stderr (the program's
// name, then the text made printable) and its status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/program_name.h"
#include "services/run_failure.h"

namespace adda {

template <typename Body>
void exit_on_run_failure(Body&& body) {
    try {
        body();
    } catch (const RunFailure& failure) {
        if (!failure.text.empty()) {
            std::fprintf(stderr, "%s\n", error_line(failure.text).c_str());
        }
        std::exit(failure.status);
    }
}

}  // namespace adda
