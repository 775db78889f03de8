// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a file that the program writes beside the screen (the record, the trace), so that a
// name cannot lead the writes somewhere else or hang the program before its first screen.
#pragma once

#include <sys/stat.h>

#include <string>

namespace adda {

enum class OutputStart {
    Append,    // keep what the file holds and add at its end (O_APPEND)
    Truncate,  // start empty: a regular file that this open reached is cut to 0 bytes
};

// Opens path for writing, creating a regular file (0644) when there is none:
//  - a symbolic link as the last name is not followed;
//  - a FIFO is taken only when it has a reader: with none the open ends at once, never waits;
//  - a directory, a device or a socket is refused;
//  - the descriptor is blocking again once taken, and closed on exec.
// Truncate cuts only a regular file, after the checks, never a FIFO or what a link names.
// Returns the descriptor, with what fstat says of it in st; or -1 with one line in error,
// beginning with option ("--log: '/tmp/x' is a symbolic link: name the file itself").
int open_output_file(const char* option, const std::string& path, OutputStart start,
                     struct stat& st, std::string& error);

// A write beyond the file size limit (ulimit -f) fails with EFBIG and gets a line like any
// failed write, rather than SIGXFSZ ending the program with no word. Called by
// open_output_file; the mains call it first, as a screen sent to a file can meet the limit too.
void ignore_file_size_signal();

}  // namespace adda
