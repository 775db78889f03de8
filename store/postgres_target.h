// SPDX-License-Identifier: GPL-2.0-or-later
// A PostgreSQL target's secrets kept out of what other users can read: the process's own
// command line, which any local user reads in /proc/PID/cmdline.
#pragma once

#include <cstddef>
#include <string>

namespace adda {

// target as it may stand in at most room bytes where it was written: a URI without its password
// and without the query's secret parameters, key=value pairs without their secret keys (as many
// as fit); a connection string libpq cannot read, nothing of it. Each secret is a key libpq
// shows only as stars (its dispchar "*": password, sslpassword, ...). target itself when it
// holds no secret, or names no server.
std::string target_without_secrets(const std::string& target, std::size_t room);

// Blanks, in the process's own argument memory, every secret of a server's target that the
// command line gives ("--store TARGET", "--store=TARGET", or a prefix of the option), so that
// /proc/PID/cmdline shows the target without its password from now on, and so does that of every
// process forked later. The options already parsed keep their copies.
void blank_target_secrets(int argc, char** argv);

}  // namespace adda
