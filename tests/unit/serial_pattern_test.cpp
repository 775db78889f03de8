// SPDX-License-Identifier: GPL-2.0-or-later
// The serials a station takes: a whole serial against the configured extended expression.
#include "store/serial_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace adda {
namespace {

TEST(SerialPattern, TheWholeSerialMatches) {
    struct Case {
        const char* pattern;
        std::string serial;
        bool matches;
    };
    const Case cases[] = {
        {"SN[0-9]{4}", "SN0042", true},
        // Anchored at both ends: a serial that only holds a match is no match.
        {"SN[0-9]{4}", "SN00420", false},
        {"SN[0-9]{4}", "xSN0042", false},
        {"SN[0-9]{4}", "SN004", false},
        // An alternation is anchored as a whole, not its first and last branches alone.
        {"A1|B2", "A1", true},
        {"A1|B2", "B2", true},
        {"A1|B2", "A1B2", false},
        {"A1|B2", "A1x", false},
        {"A1|B2", "xB2", false},
        // Anchors of its own, and groups, are the expression's.
        {"^(AB)+$", "ABAB", true},
        {"(AB)+", "ABA", false},
        {"[[:upper:]]{2}-[[:digit:]]+", "QA-7", true},
        {"[[:upper:]]{2}-[[:digit:]]+", "qa-7", false},
        // A ')' inside brackets or escaped is the character.
        {"A[)]B", "A)B", true},
        {"A\\)B", "A)B", true},
        {"[]A]+", "]A]", true},
        {".*", "", true},
        // A back reference names the pattern's own group, not the anchors' around it.
        {"(A)(B)\\2", "ABB", true},
        {"(A)(B)\\2", "ABA", false},
        {"(A|B)\\1", "BB", true},
        {"(A|B)\\1", "AB", false},
        {"([0-9])[\\1]\\1", "717", true},
        {"SN.*", std::string("SN\0x", 4), false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto pattern = SerialPattern::compile(c.pattern, error);
        ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << error;
        EXPECT_EQ(pattern->matches(c.serial), c.matches) << c.pattern << " on " << c.serial;
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(SerialPattern, APatternThatDoesNotCompileIsRefusedWithRegcompsWords) {
    struct Case {
        std::string pattern;
        std::string why;  // a word of glibc's regerror, or the refusal's own
    };
    const Case cases[] = {
        {"SN[0-9", "serial_pattern 'SN[0-9': Unmatched ["},
        {"(SN", "serial_pattern '(SN': Unmatched ( or \\("},
        {"SN\\", "serial_pattern 'SN\\': Trailing backslash"},
        {"*SN", "serial_pattern '*SN': Invalid preceding regular expression"},
        {"SN{2", "serial_pattern 'SN{2': Unmatched \\{"},
        // Compiled alone these read ')' as the character, but it would close the anchors'
        // group: "A)|(B" anchored is "^(A)|(B)$", which matches any serial that begins with A.
        {"A)|(B)", "serial_pattern 'A)|(B)': a ')' closes no '('"},
        {"SN)", "serial_pattern 'SN)': a ')' closes no '('"},
        // The anchors' group would make it \10, which regcomp reads as \1 and a 0.
        {"(1)(2)(3)(4)(5)(6)(7)(8)(9)\\9",
         "serial_pattern '(1)(2)(3)(4)(5)(6)(7)(8)(9)\\9': a back"},
        // regcomp would take "SN" alone, and let any serial of two letters through.
        {std::string("SN\0|.*", 6),
         "serial_pattern '" + std::string("SN\0|.*", 6) + "': holds a NUL byte"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(SerialPattern::compile(c.pattern, error).has_value()) << c.pattern;
        EXPECT_EQ(error.rfind(c.why, 0), 0U) << c.pattern << ": " << error;
    }
}

TEST(SerialPattern, ACopySharesTheCompiledExpression) {
    std::string error;
    auto pattern = SerialPattern::compile("LOT-[0-9]+", error);
    ASSERT_TRUE(pattern.has_value()) << error;
    const SerialPattern copy = *pattern;
    pattern.reset();
    EXPECT_TRUE(copy.matches("LOT-12"));
    EXPECT_FALSE(copy.matches("LOT-"));
}

}  // namespace
}  // namespace adda
