// SPDX-License-Identifier: GPL-2.0-or-later
// libpq, loaded on the first call of one of its functions: only a store on a server calls
// them, so a station without one never maps libpq, nor the Kerberos, LDAP and TLS libraries
// it brings. The store calls libpq by its own names (libpq-fe.h); libpq_calls.cpp defines
// them, each forwarded to libpq.so.5. Without libpq each fails as libpq fails without a
// server: no connection, and PQerrorMessage says what to install.
#pragma once

#include <string>

namespace adda {

// Empty when libpq is loaded (loading it); else the one line that names the package libpq5.
std::string libpq_missing();

}  // namespace adda
