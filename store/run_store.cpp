// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/run_store.h"

#include "store/postgres_store.h"
#include "store/sqlite_store.h"

namespace adda {

namespace {

std::string nothing_waits(const std::string& shown) {
    return "the store " + shown + " is this station's own file: no run waits to be forwarded";
}

}  // namespace

bool RunStore::forward(std::string& report, std::string& /*error*/) {
    report = nothing_waits(shown_target());
    return true;
}

bool RunStore::waiting(std::string& report, std::string& /*error*/) {
    report = nothing_waits(shown_target());
    return true;
}

std::unique_ptr<RunStore> open_store(const StoreTarget& where, std::string& error) {
    if (where.target.empty()) {
        error = "the store: needs a file name";
        return nullptr;
    }
    if (is_server_target(where.target)) {
        if (!readable_server_target(where.target)) {
            error = "the store " + shown_target(where.target) +
                    ": check its syntax (the text is not shown: it may hold a password)";
            return nullptr;
        }
        return open_postgres_store(where.target, where.outbox, error);
    }
    return open_sqlite_store(where.target, error, !where.existing && !where.read_only,
                             where.read_only);
}

}  // namespace adda
