// SPDX-License-Identifier: GPL-2.0-or-later
// The libpq functions the store calls, as libpq-fe.h declares them, each forwarded to libpq.so.5
// loaded on first use. A function the store starts to call is added here, with what it gives
// when libpq is missing: what libpq itself gives for no connection or no result.
#include "store/libpq_calls.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>

#include "host/shared_library.h"

namespace adda {

namespace {

// The function-local static loads nothing until the first call comes through here, and every
// lookup after that shares the one library object.
SharedLibrary& libpq() {
    static SharedLibrary library("libpq.so.5", "libpq5");
    return library;
}

// libpq's function of that name, or null when libpq is missing.
template <typename Function>
Function* found(const char* name) {
    // The cast is unchecked: the symbol is found by name alone, so Function must be the type
    // libpq-fe.h declares for that same name.
    return reinterpret_cast<Function*>(libpq().symbol(name));
}

// The line a connection that libpq could not make gives, for as long as the program runs.
char* missing_message() {
    // Built once and kept in a static, because PQerrorMessage hands out a pointer its caller does
    // not free. The newline at the end matches the form of libpq's own messages.
    static std::string message = libpq_missing() + "\n";
    return message.data();
}

// A writable array rather than a literal, since PQgetvalue returns a plain char*. All callers get
// the same byte, so nobody may write to it or free it.
char* empty_value() {
    static char empty[] = "";
    return empty;
}

}  // namespace

std::string libpq_missing() {
    return libpq().missing();
}

}  // namespace adda

using adda::found;

// decltype(name) takes only the function's type from the header, so naming the wrapper inside
// itself is no recursive call, and #name makes the symbol's string from the same word. Being
// static, the lookup runs once in each wrapper and its answer is kept, null included: a libpq
// installed while the program runs is not picked up by a wrapper already called.
#define ADDA_LIBPQ(name) static auto* const real = found<decltype(name)>(#name)

// Null is what the other wrappers then receive as conn; PQstatus answers CONNECTION_BAD for it and
// PQerrorMessage gives the line to show.
PGconn* PQconnectdbParams(const char* const* keywords, const char* const* values,
                          int expand_dbname) {
    ADDA_LIBPQ(PQconnectdbParams);
    return real != nullptr ? real(keywords, values, expand_dbname) : nullptr;
}

ConnStatusType PQstatus(const PGconn* conn) {
    ADDA_LIBPQ(PQstatus);
    return real != nullptr ? real(conn) : CONNECTION_BAD;
}

char* PQerrorMessage(const PGconn* conn) {
    ADDA_LIBPQ(PQerrorMessage);
    return real != nullptr ? real(conn) : adda::missing_message();
}

void PQfinish(PGconn* conn) {
    ADDA_LIBPQ(PQfinish);
    if (real != nullptr) {
        real(conn);
    }
}

// Null here means there was no earlier processor; proc is not kept, and no notice will reach it.
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
    ADDA_LIBPQ(PQsetNoticeProcessor);
    return real != nullptr ? real(conn, proc, arg) : nullptr;
}

// A null result needs no special case in the caller: PQresultStatus turns it into
// PGRES_FATAL_ERROR, and PQclear accepts it.
PGresult* PQexec(PGconn* conn, const char* query) {
    ADDA_LIBPQ(PQexec);
    return real != nullptr ? real(conn, query) : nullptr;
}

PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths,
                       const int* paramFormats, int resultFormat) {
    ADDA_LIBPQ(PQexecParams);
    return real != nullptr ? real(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                  paramFormats, resultFormat)
                           : nullptr;
}

PGresult* PQprepare(PGconn* conn, const char* stmtName, const char* query, int nParams,
                    const Oid* paramTypes) {
    ADDA_LIBPQ(PQprepare);
    return real != nullptr ? real(conn, stmtName, query, nParams, paramTypes) : nullptr;
}

PGresult* PQexecPrepared(PGconn* conn, const char* stmtName, int nParams,
                         const char* const* paramValues, const int* paramLengths,
                         const int* paramFormats, int resultFormat) {
    ADDA_LIBPQ(PQexecPrepared);
    return real != nullptr ? real(conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                                  resultFormat)
                           : nullptr;
}

ExecStatusType PQresultStatus(const PGresult* res) {
    ADDA_LIBPQ(PQresultStatus);
    return real != nullptr ? real(res) : PGRES_FATAL_ERROR;
}

// With 0 rows, a loop over the result runs no pass, so PQgetvalue is not reached from it.
int PQntuples(const PGresult* res) {
    ADDA_LIBPQ(PQntuples);
    return real != nullptr ? real(res) : 0;
}

char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
    ADDA_LIBPQ(PQgetvalue);
    return real != nullptr ? real(res, tup_num, field_num) : adda::empty_value();
}

// 1 means null, which agrees with the empty text PQgetvalue gives for the same field.
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
    ADDA_LIBPQ(PQgetisnull);
    return real != nullptr ? real(res, tup_num, field_num) : 1;
}

void PQclear(PGresult* res) {
    ADDA_LIBPQ(PQclear);
    if (real != nullptr) {
        real(res);
    }
}

PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
    ADDA_LIBPQ(PQconninfoParse);
    if (real != nullptr) {
        return real(conninfo, errmsg);
    }
    // errmsg is optional, so a caller that passes null learns of the failure only from the null
    // return. The text is copied because the caller frees it, and the static message must outlive
    // that.
    if (errmsg != nullptr) {
        // Freed by PQfreemem below, as libpq's own message is by libpq's.
        *errmsg = strdup(adda::missing_message());
    }
    return nullptr;
}

void PQconninfoFree(PQconninfoOption* connOptions) {
    ADDA_LIBPQ(PQconninfoFree);
    if (real != nullptr) {
        real(connOptions);
    }
}

void PQfreemem(void* ptr) {
    ADDA_LIBPQ(PQfreemem);
    if (real != nullptr) {
        real(ptr);
    } else {
        // Without libpq, the memory to release is the strdup copy from PQconninfoParse, which
        // belongs to free; a null ptr is harmless here.
        std::free(ptr);
    }
}

PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
    ADDA_LIBPQ(PQconnectStartParams);
    return real != nullptr ? real(keywords, values, expand_dbname) : nullptr;
}

// PGRES_POLLING_FAILED is a final state, so a loop that polls until the connection is made or lost
// ends at once.
PostgresPollingStatusType PQconnectPoll(PGconn* conn) {
    ADDA_LIBPQ(PQconnectPoll);
    return real != nullptr ? real(conn) : PGRES_POLLING_FAILED;
}

// -1 is no valid descriptor, so it must not be waited on.
int PQsocket(const PGconn* conn) {
    ADDA_LIBPQ(PQsocket);
    return real != nullptr ? real(conn) : -1;
}

PQconninfoOption* PQconninfo(PGconn* conn) {
    ADDA_LIBPQ(PQconninfo);
    return real != nullptr ? real(conn) : nullptr;
}

// 0 is libpq's sign that nothing was sent, as in the other PQsend functions below, unlike calls
// where 0 means success.
int PQsendQuery(PGconn* conn, const char* query) {
    ADDA_LIBPQ(PQsendQuery);
    return real != nullptr ? real(conn, query) : 0;
}

int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
    ADDA_LIBPQ(PQsendQueryParams);
    return real != nullptr ? real(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                  paramFormats, resultFormat)
                           : 0;
}

int PQsendPrepare(PGconn* conn, const char* stmtName, const char* query, int nParams,
                  const Oid* paramTypes) {
    ADDA_LIBPQ(PQsendPrepare);
    return real != nullptr ? real(conn, stmtName, query, nParams, paramTypes) : 0;
}

int PQsendQueryPrepared(PGconn* conn, const char* stmtName, int nParams,
                        const char* const* paramValues, const int* paramLengths,
                        const int* paramFormats, int resultFormat) {
    ADDA_LIBPQ(PQsendQueryPrepared);
    return real != nullptr ? real(conn, stmtName, nParams, paramValues, paramLengths, paramFormats,
                                  resultFormat)
                           : 0;
}

int PQconsumeInput(PGconn* conn) {
    ADDA_LIBPQ(PQconsumeInput);
    return real != nullptr ? real(conn) : 0;
}

// Not busy, so a loop that waits for input while busy stops; PQgetResult then gives null, which is
// also how libpq marks the end of a command's results.
int PQisBusy(PGconn* conn) {
    ADDA_LIBPQ(PQisBusy);
    return real != nullptr ? real(conn) : 0;
}

PGresult* PQgetResult(PGconn* conn) {
    ADDA_LIBPQ(PQgetResult);
    return real != nullptr ? real(conn) : nullptr;
}
