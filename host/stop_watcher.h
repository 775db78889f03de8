// SPDX-License-Identifier: GPL-2.0-or-later
// A stopped program that ends at once on a plain kill.
#pragma once

#include <sys/types.h>

#include <csignal>

namespace adda {

// Signals sent to a stopped process wait for it to be continued; only SIGKILL ends it at
// once. Called just before the program stops itself (its terminal already given back, the
// ending signals at their default action and not held), this starts a small watcher process,
// a child of the program: once the program is stopped, when one of the signals in endings is
// waiting for it, the watcher continues it, and the program ends of that signal at once,
// without touching the terminal again. The watcher dies with the program. Returns the
// watcher's process id, or -1 when there is none. Async-signal-safe: it is called from the
// SIGTSTP handler.
pid_t watch_while_stopped(const sigset_t& endings);

// Called as soon as the program goes on after its stop: ends and reaps the watcher, so that no
// process of the program is left. Async-signal-safe; keeps errno.
void end_watch(pid_t watcher);

}  // namespace adda
