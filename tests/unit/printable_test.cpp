// SPDX-License-Identifier: GPL-2.0-or-later
// Names in messages: as the user's character set shows them, with everything else escaped.
#include "formats/printable.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace adda {

namespace {

// Sets LC_CTYPE for one test and puts the one found back afterwards.
class CharacterSet {
  public:
    // A null name just asks for the current locale. The text it returns may be overwritten by the
    // next setlocale, so it is copied into before_ ahead of the change in the body.
    explicit CharacterSet(const char* name) : before_(std::setlocale(LC_CTYPE, nullptr)) {
        // An unknown name gives null and leaves the locale as it was, so a test has to ask ok()
        // before it relies on the change.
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

// One name and what printable() makes of it under each locale. The text is a std::string so that
// it can hold a NUL byte.
struct Shown {
    const char* what;
    std::string text;
    std::string in_utf8;
    std::string in_c;
};

TEST(Printable, UTF8NamesStandInAUTF8LocaleAndEveryOtherByteIsEscaped) {
    // The CSI row splits its literal after \x9b because a hex escape takes in the hex digits that
    // follow, and the 2 of 2J would join it. The NUL row gives its length, 3, as the text would
    // otherwise end at the NUL.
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
        // The inner block puts the old locale back before the C locale is set below. The skip
        // leaves the whole test, the C half included.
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

// What a report holds of a name: the same whatever the locale, always valid UTF-8.
TEST(ReportText, UTF8StandsAndEveryByteNoReportCanHoldIsEscaped) {
    // Unlike printable(), report_text() lets tab, line feed and carriage return stand. U+10FFFD
    // (f4 8f bf bd) stands too, while U+10FFFF (f4 8f bf bf), two further on, is a noncharacter
    // and is escaped byte by byte.
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain ASCII, with what markup escapes itself", "bench-3 <&>\"'", "bench-3 <&>\"'"},
        {"tab, line feed and carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"characters of two, three and four bytes", "r\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "r\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"the last character there is", "\xf4\x8f\xbf\xbd", "\xf4\x8f\xbf\xbd"},
        {"a Latin-1 byte", "caf\xe9", "caf\\xe9"},
        {"a character cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"a stray continuation byte, then a good character", "\xa9\xc3\xa9", "\\xa9\xc3\xa9"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong of three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"C0 controls XML has no place for", std::string("\x01\x1b[2J\0", 6), "\\x01\\x1b[2J\\x00"},
        {"DEL and a C1 control", "\x7f\xc2\x9b", "\\x7f\\xc2\\x9b"},
        {"noncharacters", "\xef\xbf\xbe\xef\xbf\xbf\xef\xb7\x90\xf4\x8f\xbf\xbf",
         "\\xef\\xbf\\xbe\\xef\\xbf\\xbf\\xef\\xb7\\x90\\xf4\\x8f\\xbf\\xbf"},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        CharacterSet set(locale);
        // A system without C.UTF-8 drops this pass and keeps the C one, as both expect the same
        // text.
        if (!set.ok()) {
            continue;
        }
        for (const auto& c : cases) {
            EXPECT_EQ(report_text(c.text), c.shown) << c.what << " (" << locale << ")";
        }
    }
}

}  // namespace

}  // namespace adda
