// SPDX-License-Identifier: GPL-2.0-or-later
// A stopped program that ends at once on a plain kill.
#pragma once

#include <csignal>

namespace adda {

// Signals sent to a stopped process wait for it to be continued; only SIGKILL ends it at
// once. Called just before the program stops itself (its terminal already given back, the
// ending signals at their default action and not held), this starts a small watcher process
// that lives while the program is stopped: when one of the signals in endings is waiting for
// the program, the watcher continues it, and the program ends of that signal at once, without
// touching the terminal again. The watcher goes as soon as the program runs again or is gone.
// Async-signal-safe: it is called from the SIGTSTP handler.
void watch_while_stopped(const sigset_t& endings);

}  // namespace adda
