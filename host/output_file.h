// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a file that the program writes beside the screen (the record, the trace), so that a
// name cannot lead the writes somewhere else or hang the program before its first screen.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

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

// For a file that is written whole and renamed over path (the report): true when path is not
// there or is a regular file. A symbolic link, a folder, a device, a socket or a FIFO is refused
// with one line in error, beginning with option, before anything is written: a rename would
// replace the entry itself, so that a report over /dev/null would take its place for the whole
// machine. A regular file in a sticky folder that anyone may write (/tmp) that belongs to
// neither this user nor the folder's owner is refused too, for root as for anyone ("--junit:
// cannot write 'FILE': Operation not permitted").
bool replaceable_by_rename(const char* option, const std::string& path, std::string& error);

// One file that the program writes beside the screen, as the options name it.
struct OutputName {
    const char* option;  // "--log"
    std::string path;    // empty: not asked for
    // The file is read, not written (--from-record): it is the file the name leads to through
    // any symbolic link, and "-" is standard input.
    bool read = false;
};
// Two of the outputs that are one file: the same name, the same file (device and inode), or,
// for a name that is not there yet, the same name in the same folder (so "a" and "./a" are
// one), or a name that is a link to the other's file. A file that is read is the same as an
// output whose name, or the file its link leads to, is that file: a link, "./x", "sub/../x" or
// a hard link to it. One line naming both options and the file; empty when each is a file of
// its own.
std::string same_output_file(const std::vector<OutputName>& outputs);

// A write beyond the file size limit (ulimit -f) fails with EFBIG and gets a line like any
// failed write, rather than SIGXFSZ ending the program with no word. Called by
// open_output_file; the mains call it first, as a screen sent to a file can meet the limit too.
void ignore_file_size_signal();

}  // namespace adda
