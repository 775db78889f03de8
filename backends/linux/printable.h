// SPDX-License-Identifier: GPL-2.0-or-later
// Text from outside made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace adda {

// The text with every byte that is not printable ASCII shown as \xHH, so that a name or value
// from the command line cannot drive the terminal from a message.
std::string printable(std::string_view text);

}  // namespace adda
