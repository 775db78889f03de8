// SPDX-License-Identifier: GPL-2.0-or-later
// A signal as the reports, the verdict line and the card's lock name it.
#pragma once

#include <string>

namespace adda {

// "SIGINT", "SIGTERM", "SIGHUP" or "SIGALRM" for the signals that end a run, else "signal N".
std::string signal_name(int signal);

}  // namespace adda
