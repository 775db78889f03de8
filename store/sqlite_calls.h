// SPDX-License-Identifier: GPL-2.0-or-later
// SQLite, loaded on the first call of one of its functions: only a run or a command that uses
// a results store calls them, so the menu and a run that keeps nothing never map it. The store
// calls SQLite by its own names (sqlite3.h); sqlite_calls.cpp defines them, each forwarded to
// libsqlite3.so.0. Without it a database cannot be opened, and sqlite_missing() says what to
// install.
#pragma once

#include <string>

namespace adda {

// Empty when SQLite is loaded (loading it); else the one line that names the package
// libsqlite3-0.
std::string sqlite_missing();

}  // namespace adda
