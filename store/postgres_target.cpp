// SPDX-License-Identifier: GPL-2.0-or-later
// A PostgreSQL target told apart from a file's name, and shown without its password.
#include <libpq-fe.h>

#include <string>

#include "store/libpq_calls.h"
#include "store/run_store.h"

namespace adda {

namespace {

// The connection string's options as libpq reads them, or null when it reads none.
PQconninfoOption* parsed(const std::string& target) {
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(target.c_str(), &message);
    PQfreemem(message);
    return options;
}

// A value as a connection string needs it: quoted, with ' and \ escaped, when it is empty or
// holds a space or a quote.
std::string conninfo_value(const std::string& value) {
    bool plain = !value.empty();
    for (const char c : value) {
        plain = plain && c != ' ' && c != '\'' && c != '\\' && c != '\t' && c != '\n';
    }
    if (plain) {
        return value;
    }
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

}  // namespace

bool readable_server_target(const std::string& target) {
    PQconninfoOption* options = parsed(target);
    PQconninfoFree(options);
    // Without libpq nothing is read: the store's first connection says what to install.
    return options != nullptr || !libpq_missing().empty();
}

bool is_server_target(const std::string& target) {
    if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0) {
        return true;
    }
    if (target.find('=') == std::string::npos) {
        return false;
    }
    PQconninfoOption* options = parsed(target);
    PQconninfoFree(options);
    // Without libpq, key=value pairs are taken for a server's, not for a file to make: the
    // store's first connection then says what to install.
    return options != nullptr || !libpq_missing().empty();
}

std::string shown_target(const std::string& target) {
    if (!is_server_target(target)) {
        return target;
    }
    PQconninfoOption* options = parsed(target);
    if (options == nullptr) {
        // No connection string libpq reads: nothing of it is shown, lest it hold a password.
        return "(a connection string libpq cannot read)";
    }
    std::string shown;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val == nullptr || std::string(option->keyword) == "password") {
            continue;
        }
        if (!shown.empty()) {
            shown += ' ';
        }
        shown += std::string(option->keyword) + "=" + conninfo_value(option->val);
    }
    PQconninfoFree(options);
    return shown;
}

}  // namespace adda
