// SPDX-License-Identifier: GPL-2.0-or-later
// The store in a SQLite file: the embedded default of one station. WAL mode and a busy timeout,
// so that several runs on one station (several cards, several technicians) keep their results
// at once; bound parameters only.
#pragma once

#include <memory>
#include <string>

#include "store/run_store.h"

namespace adda {

// The SQLite store in the file path (made when it is not there), its tables made or migrated.
// Null with a one-line error ("the store PATH: ...") when it cannot be opened, is no results
// store, or is of a newer schema.
// With create false, a file that is not there is an error, and nothing is made.
// With read_only (create false), a store of this program's version is opened for reading only
// (SqliteDatabase::open_for_reading); an older one is opened for writing to be brought up to date.
std::unique_ptr<RunStore> open_sqlite_store(const std::string& path, std::string& error,
                                            bool create = true, bool read_only = false);

}  // namespace adda
