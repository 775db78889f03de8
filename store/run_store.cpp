// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/run_store.h"

#include "store/sqlite_store.h"

namespace adda {

std::unique_ptr<RunStore> open_store(const std::string& target, std::string& error) {
    if (target.empty()) {
        error = "the store: needs a file name";
        return nullptr;
    }
    return open_sqlite_store(target, error);
}

}  // namespace adda
