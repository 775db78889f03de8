// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/store_config.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "host/host_calls.h"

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

// The file's bytes, through the host's calls: 0, ENOENT for a file that is not there, or the
// errno of the open or of the read that failed (text then holds its whole lines read before).
int read_file(const std::string& path, std::string& text) {
    const HostCalls& calls = host_calls();
    const int fd = calls.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    char buf[4096];
    for (;;) {
        const ssize_t got = calls.read(fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // Saved before close, which may change errno. An interrupted read (EINTR) does not
            // come here but is tried again.
            err = errno;
            // A line the failed read cut short is not read as one.
            const std::string::size_type end = text.rfind('\n');
            // Keeps everything up to the last newline: "store = a\nout" becomes "store = a\n", and
            // text without a newline becomes empty.
            text.erase(end == std::string::npos ? 0 : end + 1);
            break;
        }
    }
    calls.close(fd);
    return err;
}

}  // namespace

std::string store_config_path(const std::function<const char*(const char*)>& environment) {
    // A variable that is set but empty counts as not set.
    if (const char* path = environment(kConfigVariable); path != nullptr && *path != '\0') {
        return path;
    }
    return ADDA_STORE_CONFIG;
}

bool read_store_config(const std::string& path, const std::string& home, StoreConfig& config,
                       std::string& error, bool& misuse) {
    misuse = false;
    std::string bytes;
    const int read_error = read_file(path, bytes);
    // config stays as the caller passed it, so defaults put there survive.
    if (read_error == ENOENT) {
        return true;
    }
    // The lines read before a read that failed are read first, as a stream reads them.
    std::istringstream file(bytes);
    std::string line;
    // Blank and comment lines count too, so the number in an error matches the file.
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
        // Only the first '=' splits the line, so a value may hold more: "store = a=b" gives the
        // value "a=b".
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            return bad("not KEY = VALUE");
        }
        const std::string key = trimmed(text.substr(0, equals));
        std::string value = trimmed(text.substr(equals + 1));
        if (key != "store" && key != "outbox" && key != "limits") {
            return bad("unknown key '" + key + "' (the keys are store, outbox and limits)");
        }
        if (value.empty()) {
            return bad(key + " needs a value");
        }
        if (value.rfind("~/", 0) == 0) {
            if (home.empty()) {
                return bad("'~/' needs a home folder (HOME)");
            }
            // Copies from index 1 to drop the '~' but keep the slash: "~/runs.db" under "/home/u"
            // becomes "/home/u/runs.db".
            value = std::string(home).append(value, 1, std::string::npos);
        }
        (key == "store" ? config.store : key == "outbox" ? config.outbox : config.limits) = value;
    }
    // Checked after parsing, so a bad line among those read is reported first, as misuse. On
    // either failure config keeps the values already taken.
    if (read_error != 0) {
        error = path + ": " + std::strerror(read_error);
        return false;
    }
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
