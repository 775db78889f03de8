// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/store_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "host/host_calls.h"
#include "store/serial_pattern.h"

namespace adda {

namespace {

// Works out where runs are kept from a KEY = VALUE file, the environment and a command-line
// option. read_store_config fills a StoreConfig, which outbox_path and store_target fall back on
// after the sources that outrank it, so the file has to be read first. The environment arrives as
// a lookup function and the file is read through host_calls(), so callers can supply either.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    // Some character is known to be kept here, so the second search finds one too. For " a b\r",
    // first is 1 and the last is 3, giving length 3: "a b".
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

// Where each key's text goes, and whether it names a file or a folder ("~/" is under home).
struct TextKey {
    const char* name;
    std::string StoreConfig::*value;
    bool path;
};

constexpr TextKey kTextKeys[] = {
    {"store", &StoreConfig::store, true},
    {"outbox", &StoreConfig::outbox, true},
    {"limits", &StoreConfig::limits, true},
    {"station", &StoreConfig::station, false},
    {"part", &StoreConfig::part, false},
    {"lot", &StoreConfig::lot, false},
    {"operator", &StoreConfig::operator_name, false},
    {"serial_pattern", &StoreConfig::serial_pattern, false},
    {"reports", &StoreConfig::reports, true},
    {"samples", &StoreConfig::samples, false},
    {"duration", &StoreConfig::duration, false},
};

// "(the keys are a, b and c)".
std::string key_list() {
    std::string list = "(the keys are ";
    const std::size_t count = std::size(kConfigKeys);
    for (std::size_t i = 0; i < count; ++i) {
        list += kConfigKeys[i];
        list += i + 2 < count ? ", " : i + 1 < count ? " and " : ")";
    }
    return list;
}

// Why value is not one of the two words for key ("start: 'x' is not auto or key"), or "";
// first is set when value is the first word.
std::string one_of(const std::string& key, const std::string& value, const char* yes,
                   const char* no, bool& first) {
    if (value != yes && value != no) {
        return key + ": '" + value + "' is not " + yes + " or " + no;
    }
    first = value == yes;
    return "";
}

// Why key's value (its "~/" taken) is not good, or "", into config.
std::string take_value(const std::string& key, const std::string& value,
                       const ConfigValueCheck& check, StoreConfig& config) {
    if (key == "start") {
        return one_of(key, value, "auto", "key", config.start_auto);
    }
    if (key == "bell") {
        return one_of(key, value, "on", "off", config.bell);
    }
    if (key == "serial_pattern") {
        std::string why;
        if (!SerialPattern::compile(value, why)) {
            return why;
        }
    }
    const bool checked = key == "station" || key == "part" || key == "lot" || key == "operator" ||
                         key == "samples" || key == "duration";
    if (checked && check) {
        if (std::string why = check(key, value); !why.empty()) {
            return why;
        }
    }
    for (const TextKey& text : kTextKeys) {
        if (key == text.name) {
            config.*text.value = value;
        }
    }
    return "";
}

}  // namespace

std::string store_config_path(const std::function<const char*(const char*)>& environment) {
    // A variable that is set but empty counts as not set.
    if (const char* path = environment(kConfigVariable); path != nullptr && *path != '\0') {
        return path;
    }
    return ADDA_STORE_CONFIG;
}

bool read_store_config(const std::string& path, const std::string& home, StoreConfig& out,
                       std::string& error, bool& misuse, const ConfigValueCheck& check) {
    // Taken only whole: a file in error gives nothing.
    StoreConfig config;
    misuse = false;
    std::string bytes;
    bool not_there = false;
    const std::string read_error = read_file(path, bytes, not_there, misuse);
    if (not_there) {
        return true;
    }
    // A byte order mark that an editor put before the first line is no part of its key.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        bytes.erase(0, 3);
    }
    // The lines read before a read that failed are read first, as a stream reads them.
    std::istringstream file(bytes);
    std::string line;
    // The line each key was given on: a key given twice says two things.
    std::map<std::string, int> given;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = trimmed(line);
        const auto bad = [&](const std::string& why) {
            error = path;
            error.append(" line ").append(std::to_string(number)).append(": ").append(why);
            misuse = true;
            return false;
        };
        // A name would be read up to it, and stand for another file (the store's file of ends
        // for the store itself): no text file holds one.
        if (text.find('\0') != std::string::npos) {
            return bad("holds a NUL byte");
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            return bad("not KEY = VALUE");
        }
        const std::string key = trimmed(text.substr(0, equals));
        std::string value = trimmed(text.substr(equals + 1));
        if (std::find(std::begin(kConfigKeys), std::end(kConfigKeys), key) ==
            std::end(kConfigKeys)) {
            return bad("unknown key '" + key + "' " + key_list());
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
        const bool path_key =
            std::any_of(std::begin(kTextKeys), std::end(kTextKeys),
                        [&](const TextKey& k) { return k.path && key == k.name; });
        if (path_key && value.rfind("~/", 0) == 0) {
            if (home.empty()) {
                return bad("'~/' needs a home folder (HOME)");
            }
            value = std::string(home).append(value, 1, std::string::npos);
        }
        if (const std::string why = take_value(key, value, check, config); !why.empty()) {
            return bad(why);
        }
        const auto samples = given.find("samples");
        if (samples != given.end() && given.count("duration") != 0) {
            return bad("samples and duration are both given (the other on line " +
                       std::to_string(key == "samples" ? given["duration"] : samples->second) +
                       "): give one");
        }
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
    // Only an absolute path is accepted; a relative or empty one falls through to HOME.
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
    // Only null is tested, unlike the other variables: an empty value is returned as it is and
    // overrides a store named in the file.
    if (const char* target = environment(kStoreVariable); target != nullptr) {
        return target;
    }
    return config.store;
}

}  // namespace adda
