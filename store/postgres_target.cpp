// SPDX-License-Identifier: GPL-2.0-or-later
// A PostgreSQL target told apart from a file's name, and shown without its password.
#include "store/postgres_target.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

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

// An option libpq itself shows only as stars (password, sslpassword, ...).
bool is_secret_option(const PQconninfoOption& option) {
    return option.dispchar != nullptr && std::strchr(option.dispchar, '*') != nullptr;
}

// The keywords libpq shows only as stars, from its options as it parsed them.
std::vector<std::string> secret_keywords(const PQconninfoOption* options) {
    std::vector<std::string> keywords;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (is_secret_option(*option)) {
            keywords.emplace_back(option->keyword);
        }
    }
    return keywords;
}

bool holds_secret(const PQconninfoOption* options) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        if (option->val != nullptr && is_secret_option(*option)) {
            return true;
        }
    }
    return false;
}

// A query parameter's name as libpq reads it: %XX decoded.
std::string decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The URI as written, less what libpq would take as a secret: the password of
// "scheme://user:password@..." (the user part ends at the first '@' before any '/') and each
// query parameter named by a secret keyword. Never longer than uri.
std::string uri_without_secrets(const std::string& uri, const std::vector<std::string>& secrets) {
    const auto secret = [&secrets](const std::string& key) {
        return std::find(secrets.begin(), secrets.end(), key) != secrets.end();
    };
    std::string out = uri;
    const std::size_t authority = out.find("://") + 3;
    const std::size_t user_end = out.find_first_of("@/", authority);
    if (user_end != std::string::npos && out[user_end] == '@' && secret("password")) {
        const std::size_t colon = out.find(':', authority);
        if (colon < user_end) {
            out.erase(colon, user_end - colon);
        }
    }
    const std::size_t query = out.find('?');
    if (query == std::string::npos) {
        return out;
    }
    std::string kept;
    std::size_t begin = query + 1;
    while (begin <= out.size()) {
        const std::size_t end = std::min(out.find('&', begin), out.size());
        const std::string parameter = out.substr(begin, end - begin);
        if (!secret(decoded(parameter.substr(0, parameter.find('='))))) {
            kept += (kept.empty() ? "" : "&") + parameter;
        }
        begin = end + 1;
    }
    return out.substr(0, kept.empty() ? query : query + 1) + kept;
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
    // An '=' before any '/' is a connection string's, whether libpq reads it or not: one with
    // a typo is refused, never made into a file of that name ("./a=b.db" is a file).
    const std::size_t equals = target.find('=');
    return equals != std::string::npos && equals < target.find('/');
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
        if (option->val == nullptr || is_secret_option(*option)) {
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

std::string target_without_secrets(const std::string& target, std::size_t room) {
    if (!is_server_target(target)) {
        return target;
    }
    PQconninfoOption* options = parsed(target);
    if (options == nullptr) {
        // Where a password would be in a text libpq cannot read is not known: none of it.
        return std::string(std::min<std::size_t>(room, 8), 'x');
    }
    std::string shown = target;
    if (holds_secret(options)) {
        if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0) {
            shown = uri_without_secrets(target, secret_keywords(options));
        } else {
            shown.clear();
            for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
                if (option->val == nullptr || is_secret_option(*option)) {
                    continue;
                }
                const std::string pair =
                    std::string(option->keyword) + "=" + conninfo_value(option->val);
                if (shown.size() + pair.size() + (shown.empty() ? 0 : 1) <= room) {
                    shown += (shown.empty() ? "" : " ") + pair;
                }
            }
        }
    }
    PQconninfoFree(options);
    return shown.size() <= room ? shown : std::string();
}

void blank_target_secrets(int argc, char** argv) {
    // "--store", or a prefix of it as the options take it ("--sto").
    const auto store_option = [](const std::string& word) {
        return word.size() > 2 && std::string("--store").rfind(word, 0) == 0;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            return;
        }
        // "--store=TARGET": the value after the '='; "--store TARGET": the next word.
        const std::size_t equals = argument.find('=');
        std::size_t value = 0;
        if (equals != std::string::npos && store_option(argument.substr(0, equals))) {
            value = equals + 1;
        } else if (!store_option(argument) || i + 1 == argc) {
            continue;
        } else {
            ++i;
        }
        const std::string target = std::string(argv[i]).substr(value);
        if (!is_server_target(target)) {
            continue;
        }
        const std::string shown = target_without_secrets(target, target.size());
        if (shown == target) {
            continue;
        }
        // Written over the secret in place, the rest of the word spaces: the argument keeps
        // its length, so that the words after it stay where they are.
        char* at = argv[i] + value;
        std::fill_n(at, target.size(), ' ');
        std::copy(shown.begin(), shown.end(), at);
    }
}

}  // namespace adda
