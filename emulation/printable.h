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

// Takes the character set (LC_CTYPE) from the user's environment, as each main does first
// thing; nothing else of the locale changes (the value line's decimal point stays a point).
void use_locale_character_set();

}  // namespace adda
