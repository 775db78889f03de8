// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/store_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "host/host_calls.h"

namespace adda {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The most a configuration file holds: a few lines; anything longer is no such file, and is
// not read into memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{64} * 1024;

// Why the file cannot be read, or "". The file's bytes, through the host's calls: a file that
// is not there is not_there; a FIFO, a device or a socket in its place is not opened for long
// (never waited on) nor read; a read that fails leaves text with its whole lines read before.
std::string read_file(const std::string& path, std::string& text, bool& not_there, bool& misuse) {
    const HostCalls& calls = host_calls();
    // Non-blocking: a FIFO with no writer would hold the open.
    const int fd = calls.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        not_there = errno == ENOENT;
        return std::strerror(errno);
    }
    struct stat st {};
    std::string why;
    if (calls.fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        why = std::strerror(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        why = std::string("is ") +
              (S_ISFIFO(st.st_mode)   ? "a FIFO"
               : S_ISSOCK(st.st_mode) ? "a socket"
                                      : "a device") +
              ", not a file";
    }
    char buf[4096];
    while (why.empty()) {
        const ssize_t got = calls.read(fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
            if (text.size() > kMaxConfigBytes) {
                misuse = true;
                why = "is larger than 64 KiB: not a configuration file";
                text.clear();
            }
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            why = std::strerror(errno);
            // A line the failed read cut short is not read as one.
            const std::string::size_type end = text.rfind('\n');
            text.erase(end == std::string::npos ? 0 : end + 1);
        }
    }
    calls.close(fd);
    return why;
}

// A value as the file gives it: the rest of the line, or, in double or single quotes, the text
// between them. False for a quote that does not end the value.
bool unquoted(std::string& value) {
    const char quote = value.front();
    if (quote != '"' && quote != '\'') {
        return true;
    }
    if (value.size() < 2 || value.back() != quote || value.find(quote, 1) != value.size() - 1) {
        return false;
    }
    value = value.substr(1, value.size() - 2);
    return true;
}

}  // namespace

std::string store_config_path(const std::function<const char*(const char*)>& environment) {
    if (const char* path = environment(kConfigVariable); path != nullptr && *path != '\0') {
        return path;
    }
    return ADDA_STORE_CONFIG;
}

bool read_store_config(const std::string& path, const std::string& home, StoreConfig& out,
                       std::string& error, bool& misuse) {
    // Taken only whole: a file in error gives nothing.
    StoreConfig config;
    misuse = false;
    std::string bytes;
    bool not_there = false;
    const std::string read_error = read_file(path, bytes, not_there, misuse);
    if (not_there) {
        return true;
    }
    // The lines read before a read that failed are read first, as a stream reads them.
    std::istringstream file(bytes);
    std::string line;
    // The line each key was given on: a key given twice says two things.
    std::map<std::string, int> given;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#') {
            continue;
        }
        const auto bad = [&](const std::string& why) {
            error = path;
            error.append(" line ").append(std::to_string(number)).append(": ").append(why);
            misuse = true;
            return false;
        };
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            return bad("not KEY = VALUE");
        }
        const std::string key = trimmed(text.substr(0, equals));
        std::string value = trimmed(text.substr(equals + 1));
        if (key != "store" && key != "outbox" && key != "limits") {
            return bad("unknown key '" + key + "' (the keys are store, outbox and limits)");
        }
        if (const auto before = given.find(key); before != given.end()) {
            return bad(key + " is given again (first on line " + std::to_string(before->second) +
                       "): give it once");
        }
        given[key] = number;
        if (!value.empty() && !unquoted(value)) {
            return bad("the quote that begins " + key + "'s value does not end it");
        }
        if (value.empty()) {
            return bad(key + " needs a value");
        }
        if (value.rfind("~/", 0) == 0) {
            if (home.empty()) {
                return bad("'~/' needs a home folder (HOME)");
            }
            value = std::string(home).append(value, 1, std::string::npos);
        }
        (key == "store" ? config.store : key == "outbox" ? config.outbox : config.limits) = value;
    }
    if (!read_error.empty()) {
        error = path + ": " + read_error;
        return false;
    }
    out = config;
    return true;
}

std::string outbox_path(const std::function<const char*(const char*)>& environment,
                        const StoreConfig& config) {
    if (const char* path = environment(kOutboxVariable); path != nullptr && *path != '\0') {
        return path;
    }
    if (!config.outbox.empty()) {
        return config.outbox;
    }
    if (const char* state = environment("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::string(state) + "/adda-test/outbox.db";
    }
    if (const char* home = environment("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.local/state/adda-test/outbox.db";
    }
    return "";
}

std::string store_target(const std::string& option,
                         const std::function<const char*(const char*)>& environment,
                         const StoreConfig& config) {
    if (!option.empty()) {
        return option;
    }
    if (const char* target = environment(kStoreVariable); target != nullptr) {
        return target;
    }
    return config.store;
}

}  // namespace adda
