// SPDX-License-Identifier: GPL-2.0-or-later
// The pattern a station's serials follow (the configuration's serial_pattern): a POSIX
// extended regular expression (regcomp) that the whole serial matches, as if it were written
// between '^(' and ')$'. The operator's panel refuses a scanned serial that does not match it.
#pragma once

#include <regex.h>

#include <memory>
#include <optional>
#include <string>

namespace adda {

class SerialPattern {
  public:
    // pattern compiled, anchored at both ends; nullopt, with error ("serial_pattern 'TEXT':
    // WHY", WHY being regerror's text), when it does not compile. A ')' that closes no '('
    // (which an extended expression alone may read as the character) is refused too: it would
    // close the anchors' group and let part of a serial match. A back reference names the group
    // it names alone (\1 is the pattern's first group, not the anchors'); \9 is refused, as the
    // anchors' group would make it \10.
    static std::optional<SerialPattern> compile(const std::string& pattern, std::string& error);

    // Whether the whole of serial matches (a serial holding a NUL byte never does).
    bool matches(const std::string& serial) const;
    // The pattern as it was given, to show beside a serial it refused.
    const std::string& text() const { return text_; }

  private:
    struct Compiled;
    SerialPattern(std::string text, std::shared_ptr<const Compiled> compiled)
        : text_(std::move(text)), compiled_(std::move(compiled)) {}

    std::string text_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace adda
