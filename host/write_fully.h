// SPDX-License-Identifier: GPL-2.0-or-later
// Writing to a file descriptor without losing part of the data in silence.
#pragma once

#include <cstddef>
#include <string_view>

namespace adda {

// After this (safe in a signal handler), a write that would wait is given up: the loops below
// end with EINTR at the first interruption instead of trying again, so that a program asked
// to end is not kept by a reader that stopped reading. What interrupts a blocked write then is
// the caller's: a signal, or a ticking timer (see end_blocked_writes_soon).
void give_up_blocked_writes();
bool blocked_writes_given_up();

// Writes all of data to fd with SIGPIPE held back, so that a reader that left is an error
// (EPIPE) rather than the end of the program. A non-blocking descriptor that is full for now is
// waited for. 0, or an errno value.
int write_fully(int fd, std::string_view data);

// The same, and written says how much of data reached fd, also when the write failed.
int write_fully(int fd, std::string_view data, std::size_t& written);

// The same loop with SIGPIPE left as it stands: for the screen, where a reader that left is one
// of the ending signals that give the terminal back.
int write_fully_keeping_sigpipe(int fd, std::string_view data, std::size_t& written);

}  // namespace adda
