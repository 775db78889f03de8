// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/report_markup.h"

#include "formats/printable.h"

namespace adda {

namespace {

// Both escapers first pass the text through report_text and then replace characters in one pass,
// so the ampersand of a reference just written is never escaped again.
std::string xml_markup(std::string_view text, bool attribute) {
    std::string out;
    for (const char c : report_text(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // An XML parser turns a bare carriage return into a line feed, so only a reference
            // keeps it.
            case '\r': out += "&#13;"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string xml_attribute(std::string_view text) {
    return xml_markup(text, true);
}

std::string xml_text(std::string_view text) {
    return xml_markup(text, false);
}

std::string html_escaped(std::string_view text) {
    std::string out;
    for (const char c : report_text(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // Escaped here but not in xml_markup, whose attributes therefore need double quotes
            // around them.
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace adda
