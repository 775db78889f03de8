// SPDX-License-Identifier: GPL-2.0-or-later
// Text from outside (a slot, a serial, a host name, an error line) in the markup of a report:
// as every report holds it (report_text: valid UTF-8, no control character a report has no
// place for), with the characters the markup gives a meaning escaped.
#pragma once

#include <string>
#include <string_view>

namespace adda {

// For an XML attribute: line ends, carriage returns and tabs as references, since a parser
// turns them into spaces otherwise.
std::string xml_attribute(std::string_view text);

// For XML element text: line ends and tabs as they are, carriage returns as references.
std::string xml_text(std::string_view text);

// For HTML, in element text and in attributes alike.
std::string html_escaped(std::string_view text);

}  // namespace adda
