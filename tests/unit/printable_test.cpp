// SPDX-License-Identifier: GPL-2.0-or-later
// Names in messages: as the user's character set shows them, with everything else escaped.
#include "emulation/printable.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace adda {

namespace {

// Sets LC_CTYPE for one test and puts the one found back afterwards.
class CharacterSet {
  public:
    explicit CharacterSet(const char* name) : before_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CharacterSet() { std::setlocale(LC_CTYPE, before_.c_str()); }
    CharacterSet(const CharacterSet&) = delete;
    CharacterSet& operator=(const CharacterSet&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string before_;
    bool ok_ = false;
};

struct Shown {
    const char* what;
    std::string text;
    std::string in_utf8;
    std::string in_c;
};

TEST(Printable, UTF8NamesStandInAUTF8LocaleAndEveryOtherByteIsEscaped) {
    const Shown cases[] = {
        {"plain ASCII", "/tmp/r.csv", "/tmp/r.csv", "/tmp/r.csv"},
        {"an accented letter", "/nonexist/r\xc3\xa9.csv", "/nonexist/r\xc3\xa9.csv",
         "/nonexist/r\\xc3\\xa9.csv"},
        {"a character of three bytes", "\xe2\x82\xac", "\xe2\x82\xac", "\\xe2\\x82\\xac"},
        {"a Latin-1 byte is no UTF-8", "r\xe9.csv", "r\\xe9.csv", "r\\xe9.csv"},
        {"a character cut short at the end", "a\xc3", "a\\xc3", "a\\xc3"},
        {"a stray continuation byte, then a good character", "\xa9\xc3\xa9", "\\xa9\xc3\xa9",
         "\\xa9\\xc3\\xa9"},
        {"ESC and its sequence cannot drive the terminal", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
        {"a line feed, a tab and DEL", "a\nb\tc\x7f", "a\\x0ab\\x09c\\x7f", "a\\x0ab\\x09c\\x7f"},
        {"a C1 control written as UTF-8 (CSI)",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J", "\\xc2\\x9b2J"},
        {"a NUL byte", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    };
    {
        CharacterSet utf8("C.UTF-8");
        if (!utf8.ok()) {
            GTEST_SKIP() << "this system has no C.UTF-8 locale";
        }
        for (const Shown& c : cases) {
            EXPECT_EQ(printable(c.text), c.in_utf8) << c.what;
        }
    }
    CharacterSet plain("C");
    ASSERT_TRUE(plain.ok());
    for (const Shown& c : cases) {
        EXPECT_EQ(printable(c.text), c.in_c) << c.what << " (C locale)";
    }
}

}  // namespace

}  // namespace adda
