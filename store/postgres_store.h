// SPDX-License-Identifier: GPL-2.0-or-later
// The store on a PostgreSQL server, where a lab of bench PCs keeps its runs in one place,
// through libpq and its conventions (connection strings and URIs, PGSERVICE and
// pg_service.conf, ~/.pgpass, sslmode, connect_timeout). Each run is committed to the
// station's own SQLite outbox first, then forwarded, keyed on its UUID: a server that cannot
// be reached loses nothing, and a run forwarded twice is one row (outbox). What is here is
// only the server's side: its dialect of the one schema, its upsert and its connection.
#pragma once

#include <memory>
#include <string>

#include "store/run_store.h"
#include "store/store_schema.h"

namespace adda {

// How long a connection to the server may take when neither the target nor PGCONNECT_TIMEOUT
// says: a run that cannot reach its server waits for it no longer than this.
inline constexpr const char* kDefaultConnectTimeout = "5";
// How long one statement may take on the server when neither the target's options nor
// PGOPTIONS say (a table another connection holds locked): the run then waits in the outbox.
inline constexpr const char* kDefaultStatementTimeout = "-c statement_timeout=5s";

// PostgreSQL's types and parameters ("$1", cast where compared with NULL).
const SqlDialect& postgres_dialect();

// The store on the server target, with the outbox in the SQLite file outbox. Null with a
// one-line error when the outbox cannot be opened; a server that cannot be reached is no
// error here (the runs wait).
std::unique_ptr<RunStore> open_postgres_store(const std::string& target, const std::string& outbox,
                                              std::string& error);

}  // namespace adda
