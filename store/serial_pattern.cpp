// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/serial_pattern.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace adda {

struct SerialPattern::Compiled {
    regex_t regex{};
    bool live = false;  // regcomp took it: regfree frees it
    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        if (live) {
            regfree(&regex);
        }
    }
    // regcomp's code; 0: compiled, and live.
    int compile(const std::string& text, int flags) {
        const int code = regcomp(&regex, text.c_str(), flags);
        live = code == 0;
        return code;
    }
};

namespace {

constexpr int kFlags = REG_EXTENDED | REG_NOSUB;

// regcomp's error, as regerror words it.
std::string compile_error(int code, const regex_t* regex) {
    char text[256];
    regerror(code, regex, text, sizeof text);
    return text;
}

// The index of the ']' that ends the bracket expression that begins at pattern[i] ('['), or
// pattern.size(). "[]...]" and "[^]...]" hold a ']' of their own; "[:alpha:]", "[.x.]" and
// "[=x=]" end at their own ":]", ".]" or "=]".
std::size_t bracket_end(const std::string& pattern, std::size_t i) {
    std::size_t at = i + 1;
    if (at < pattern.size() && pattern[at] == '^') {
        ++at;
    }
    if (at < pattern.size() && pattern[at] == ']') {
        ++at;
    }
    while (at < pattern.size() && pattern[at] != ']') {
        const char open = pattern[at];
        if (open == '[' && at + 1 < pattern.size() &&
            (pattern[at + 1] == ':' || pattern[at + 1] == '.' || pattern[at + 1] == '=')) {
            const std::size_t end = pattern.find(std::string{pattern[at + 1], ']'}, at + 2);
            at = end == std::string::npos ? pattern.size() : end + 2;
        } else {
            ++at;
        }
    }
    return at;
}

// Whether pattern, which compiles alone, has a ')' that closes no '(' outside a bracket
// expression. Once compiled, its escapes and brackets are well formed.
bool has_unmatched_close(const std::string& pattern) {
    int depth = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            i = bracket_end(pattern, i);
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                return true;
            }
            --depth;
        }
    }
    return false;
}

// pattern within the anchors' group, "^(" pattern ")$": that group is the first, so each back
// reference \N outside a bracket expression is \N+1 there, to name the group it named alone.
// False for a \9, which would have no \10 to become.
bool anchored(const std::string& pattern, std::string& out) {
    out = "^(";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[++i];
            if (next == '9') {
                return false;
            }
            out += c;
            out += next >= '1' && next <= '8' ? static_cast<char>(next + 1) : next;
        } else if (c == '[') {
            const std::size_t end = std::min(bracket_end(pattern, i), pattern.size() - 1);
            out.append(pattern, i, end - i + 1);
            i = end;
        } else {
            out += c;
        }
    }
    out += ")$";
    return true;
}

}  // namespace

std::optional<SerialPattern> SerialPattern::compile(const std::string& pattern,
                                                    std::string& error) {
    const std::string named = "serial_pattern '" + pattern + "': ";
    if (pattern.find('\0') != std::string::npos) {
        // regcomp would read only the text before it.
        error = named + "holds a NUL byte";
        return std::nullopt;
    }
    {
        // Alone first: its own error, and no escape or bracket that would swallow the anchors.
        Compiled alone;
        if (const int code = alone.compile(pattern, kFlags); code != 0) {
            error = named + compile_error(code, &alone.regex);
            return std::nullopt;
        }
    }
    if (has_unmatched_close(pattern)) {
        error = named + "a ')' closes no '(' (write \\) for the character)";
        return std::nullopt;
    }
    std::string whole;
    if (!anchored(pattern, whole)) {
        error = named + "a back reference is \\1 to \\8 here, never \\9";
        return std::nullopt;
    }
    auto compiled = std::make_shared<Compiled>();
    if (const int code = compiled->compile(whole, kFlags); code != 0) {
        error = named + compile_error(code, &compiled->regex);
        return std::nullopt;
    }
    return SerialPattern(pattern, std::move(compiled));
}

bool SerialPattern::matches(const std::string& serial) const {
    if (serial.find('\0') != std::string::npos) {
        return false;
    }
    return regexec(&compiled_->regex, serial.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace adda
