// SPDX-License-Identifier: GPL-2.0-or-later
// The signal dispositions a program is started with.
#pragma once

#include <csignal>

namespace adda {

// Whether sig is ignored now. Asked before the program puts a handler of its own on a signal:
// one that the parent left ignored (nohup, trap '') stays ignored, as in shells and less.
inline bool left_ignored(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace adda
