// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/signal_text.h"

#include <csignal>

namespace adda {

// Maps a signal number to its text; one without a case keeps its number, so 9 gives "signal 9".
std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGALRM: return "SIGALRM";
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace adda
