// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/printable.h"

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

// The length of the UTF-8 character that begins text, with its code point; 0 when the first
// byte begins none (a continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or a
// character cut short).
std::size_t utf8_character(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t least = 0;
    if (first < 0x80) {
        code = first;
        return 1;
    }
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1Fu;
        least = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0Fu;
        least = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A character that XML 1.0 or HTML has no place for in a document's text.
bool out_of_reports(char32_t code) {
    const bool control = (code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
                         (code >= 0x7F && code <= 0x9F);
    const bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu;
    return control || noncharacter;
}

}  // namespace

std::string report_text(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code = 0;
        const std::size_t length = utf8_character(text.substr(at), code);
        if (length == 0) {
            // That byte alone is escaped, and reading starts afresh after it.
            escape(shown, text.substr(at, 1));
            ++at;
            continue;
        }
        if (out_of_reports(code)) {
            escape(shown, text.substr(at, length));
        } else {
            shown += text.substr(at, length);
        }
        at += length;
    }
    return shown;
}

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
