// SPDX-License-Identifier: GPL-2.0-or-later
// The SQLite functions the store calls, as sqlite3.h declares them, each forwarded to
// libsqlite3.so.0 loaded on first use. A function the store starts to call is added here, with
// what it gives when SQLite is missing (no database is then ever opened, so the others are
// never reached with one).
#include "store/sqlite_calls.h"

#include <sqlite3.h>

#include "host/shared_library.h"

namespace adda {

namespace {

// Calls from the store reach SQLite through one shared library handle, made on the first call and
// kept until the program ends. Each wrapper below looks its function up once by name and keeps the
// pointer in a static of its own. A null result is kept too, so SQLite installed while the program
// runs is not noticed by a wrapper already called.
SharedLibrary& sqlite() {
    static SharedLibrary library("libsqlite3.so.0", "libsqlite3-0");
    return library;
}

}  // namespace

// SQLite's function of that name, or null when SQLite is missing.
template <typename Function>
Function* sqlite_function(const char* name) {
    // Nothing checks that the name and the type belong together: a mismatch would call the
    // function with the wrong signature. ADDA_SQLITE takes both from the same token.
    return reinterpret_cast<Function*>(sqlite().symbol(name));
}

std::string sqlite_missing() {
    return sqlite().missing();
}

}  // namespace adda

// The call forwarded to SQLite's own function, or fallback without SQLite.
#define ADDA_SQLITE(name, fallback, ...)                                    \
    static auto* const real = adda::sqlite_function<decltype(name)>(#name); \
    return real != nullptr ? real(__VA_ARGS__) : (fallback)

int sqlite3_open_v2(const char* filename, sqlite3** ppDb, int flags, const char* zVfs) {
    static auto* const real = adda::sqlite_function<decltype(sqlite3_open_v2)>("sqlite3_open_v2");
    // Written out because the macro's fallback is a single value, and the handle must be nulled
    // too: SqliteDatabase::error_line() takes a null handle as the sign to ask sqlite_missing().
    if (real == nullptr) {
        *ppDb = nullptr;
        return SQLITE_CANTOPEN;
    }
    return real(filename, ppDb, flags, zVfs);
}

int sqlite3_close_v2(sqlite3* db) {
    // SQLITE_OK, as SQLite itself gives for a null handle, which a failed open or a moved-from
    // SqliteDatabase leaves to its destructor.
    ADDA_SQLITE(sqlite3_close_v2, SQLITE_OK, db);
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
    ADDA_SQLITE(sqlite3_busy_timeout, SQLITE_MISUSE, db, ms);
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**),
                 void* argument, char** errmsg) {
    ADDA_SQLITE(sqlite3_exec, SQLITE_MISUSE, db, sql, callback, argument, errmsg);
}

const char* sqlite3_errmsg(sqlite3* db) {
    ADDA_SQLITE(sqlite3_errmsg, "SQLite is not loaded", db);
}

int sqlite3_system_errno(sqlite3* db) {
    // 0 means no system error, so error_line() adds no reason in brackets.
    ADDA_SQLITE(sqlite3_system_errno, 0, db);
}

int sqlite3_changes(sqlite3* db) {
    ADDA_SQLITE(sqlite3_changes, 0, db);
}

int sqlite3_prepare_v2(sqlite3* db, const char* zSql, int nByte, sqlite3_stmt** ppStmt,
                       const char** pzTail) {
    ADDA_SQLITE(sqlite3_prepare_v2, SQLITE_MISUSE, db, zSql, nByte, ppStmt, pzTail);
}

int sqlite3_step(sqlite3_stmt* statement) {
    // SQLITE_MISUSE (21) is neither a row nor busy (5) or locked (6), so wal_mode() gives up at
    // once instead of retrying for 30000 ms.
    ADDA_SQLITE(sqlite3_step, SQLITE_MISUSE, statement);
}

int sqlite3_reset(sqlite3_stmt* pStmt) {
    ADDA_SQLITE(sqlite3_reset, SQLITE_MISUSE, pStmt);
}

int sqlite3_finalize(sqlite3_stmt* pStmt) {
    ADDA_SQLITE(sqlite3_finalize, SQLITE_OK, pStmt);
}

int sqlite3_bind_blob(sqlite3_stmt* statement, int column, const void* value, int n,
                      void (*destructor)(void*)) {
    // The fallback never calls the destructor; the store passes SQLITE_TRANSIENT, which leaves the
    // buffer with the caller.
    ADDA_SQLITE(sqlite3_bind_blob, SQLITE_MISUSE, statement, column, value, n, destructor);
}

int sqlite3_bind_double(sqlite3_stmt* statement, int column, double value) {
    ADDA_SQLITE(sqlite3_bind_double, SQLITE_MISUSE, statement, column, value);
}

int sqlite3_bind_int64(sqlite3_stmt* statement, int column, sqlite3_int64 value) {
    ADDA_SQLITE(sqlite3_bind_int64, SQLITE_MISUSE, statement, column, value);
}

int sqlite3_bind_null(sqlite3_stmt* statement, int column) {
    ADDA_SQLITE(sqlite3_bind_null, SQLITE_MISUSE, statement, column);
}

int sqlite3_bind_text(sqlite3_stmt* statement, int column, const char* value, int n,
                      void (*destructor)(void*)) {
    ADDA_SQLITE(sqlite3_bind_text, SQLITE_MISUSE, statement, column, value, n, destructor);
}

const void* sqlite3_column_blob(sqlite3_stmt* statement, int iCol) {
    ADDA_SQLITE(sqlite3_column_blob, nullptr, statement, iCol);
}

int sqlite3_column_bytes(sqlite3_stmt* statement, int iCol) {
    // Asked after sqlite3_column_text, as SqliteStatement::text() does, it counts the bytes of the
    // converted text.
    ADDA_SQLITE(sqlite3_column_bytes, 0, statement, iCol);
}

double sqlite3_column_double(sqlite3_stmt* statement, int iCol) {
    ADDA_SQLITE(sqlite3_column_double, 0.0, statement, iCol);
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int iCol) {
    ADDA_SQLITE(sqlite3_column_int64, 0, statement, iCol);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int iCol) {
    ADDA_SQLITE(sqlite3_column_text, nullptr, statement, iCol);
}

int sqlite3_column_type(sqlite3_stmt* statement, int iCol) {
    // Ask this before reading the value, since a conversion can leave the type undefined; the
    // SQLITE_NULL fallback makes optional readers return nullopt.
    ADDA_SQLITE(sqlite3_column_type, SQLITE_NULL, statement, iCol);
}
