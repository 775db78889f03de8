// SPDX-License-Identifier: GPL-2.0-or-later
// Text from outside made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace adda {

// The text as it stands where it is a printable character of the user's locale (LC_CTYPE, as a
// main sets it from the environment: a UTF-8 name reads as the user typed it), with every byte
// that is no character of the locale's set, and every control character, shown as \xHH, so
// that a name or value from the command line cannot drive the terminal from a message.
std::string printable(std::string_view text);

// The text as every report can hold it, whatever the locale: valid UTF-8 for the JSON summary,
// the JUnit report (XML 1.0) and the page (HTML). Each UTF-8 character stands as it is, but for
// the control characters (C0 but tab, line feed and carriage return; DEL; C1) and the
// noncharacters (U+FFFE, U+FDD0 and the like), which XML or HTML has no place for; each byte of
// those, and each byte that begins no UTF-8 character (a Latin-1 host name, a record name of
// another character set), is shown as \xHH, as printable() shows it on the terminal.
std::string report_text(std::string_view text);

// Takes the character set (LC_CTYPE) from the user's environment, as each main does first
// thing; nothing else of the locale changes (the value line's decimal point stays a point).
void use_locale_character_set();

}  // namespace adda
