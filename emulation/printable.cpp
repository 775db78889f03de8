// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/printable.h"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace adda {

namespace {

void escape(std::string& shown, std::string_view bytes) {
    for (const char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        shown += escaped;
    }
}

}  // namespace

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::mbstate_t state{};
    std::size_t at = 0;
    while (at < text.size()) {
        wchar_t wide = 0;
        const std::size_t length = std::mbrtowc(&wide, text.data() + at, text.size() - at, &state);
        if (length == static_cast<std::size_t>(-1) || length == static_cast<std::size_t>(-2)) {
            // A byte that begins no character of the locale's set (or a character cut short at
            // the end): that byte alone is escaped, and reading starts afresh after it.
            escape(shown, text.substr(at, 1));
            state = std::mbstate_t{};
            ++at;
            continue;
        }
        const std::size_t used = length == 0 ? 1 : length;  // a NUL byte is one byte
        const std::string_view character = text.substr(at, used);
        // Control characters (C0, DEL, C1, a NUL) are not printable in any locale.
        if (length != 0 && std::iswprint(static_cast<std::wint_t>(wide)) != 0) {
            shown += character;
        } else {
            escape(shown, character);
        }
        at += used;
    }
    return shown;
}

void use_locale_character_set() {
    // A locale the system does not have leaves the C locale, in which every byte above 7Fh is
    // escaped.
    static_cast<void>(std::setlocale(LC_CTYPE, ""));
}

}  // namespace adda
