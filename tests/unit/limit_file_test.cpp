// SPDX-License-Identifier: GPL-2.0-or-later
// A limit set's TOML file: what is taken from it, what is refused and on which line, and the
// fingerprint of its bytes.
#include "limits/limit_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace adda {
namespace {

constexpr const char* kHead = "id = \"adda-loopback\"\nversion = \"3\"\n";

TEST(LimitFileTest, TakesEachMeasurementsLimitsBandAndTheSetsName) {
    // The head is made a std::string first because two char pointers can't be joined with +.
    const std::string text = std::string(kHead) +
                             "part = \"P-12\"\n\n[humidity]\nlow = 30\nhigh = 60\nwarn_low = 35\n"
                             "warn_high = 55\nunit = \"%RH\"\n\n[voltage]\nlow = 2.25\n"
                             "warn_low = 2.375\nunit = \"V\"\n\n[noise]\nhigh = 20\n"
                             "warn_high = 12\nunit = \"counts\"\n";
    RunLimits limits;
    std::string error;
    ASSERT_TRUE(parse_limit_file("set.toml", text, limits, error)) << error;
    ASSERT_TRUE(limits.set.has_value());
    EXPECT_EQ(limits.set->id, "adda-loopback");
    EXPECT_EQ(limits.set->version, "3");
    EXPECT_EQ(limits.set->part, "P-12");
    // The fingerprint covers the whole text as given, head, blank lines and all, not the values
    // taken from it.
    EXPECT_EQ(limits.set->sha256, sha256_hex(text));
    // Stops the test here if one is absent, since the lines below dereference all four.
    ASSERT_TRUE(limits.humidity && limits.warn_humidity && limits.voltage && limits.warn_voltage);
    // Exact comparison holds because 30, 60, 2.25 and 2.375 all have exact binary forms.
    EXPECT_EQ(limits.humidity->lo, 30.0);
    EXPECT_EQ(limits.humidity->hi, 60.0);
    EXPECT_EQ(limits.warn_humidity->lo, 35.0);
    EXPECT_EQ(limits.warn_humidity->hi, 55.0);
    EXPECT_EQ(limits.voltage->lo, 2.25);
    // A side the file leaves out stays empty rather than becoming zero or an infinity.
    EXPECT_FALSE(limits.voltage->hi.has_value());
    EXPECT_EQ(limits.warn_voltage->lo, 2.375);
    // Noise has an upper bound alone, so it is compared as a plain count, with no lo or hi.
    EXPECT_EQ(limits.noise, 20U);
    EXPECT_EQ(limits.warn_noise, 12U);
}

TEST(LimitFileTest, ABandMayEndAtItsLimit) {
    // A band edge on its limit leaves that side no marginal reading: still a band inside it.
    const std::string text = std::string(kHead) +
                             "[humidity]\nlow = 30\nhigh = 60\nwarn_low = 30\nwarn_high = 60\n"
                             "[voltage]\nlow = 2.25\nhigh = 3\nwarn_low = 2.5\nwarn_high = 3\n"
                             "[noise]\nhigh = 20\nwarn_high = 20\n";
    RunLimits limits;
    std::string error;
    ASSERT_TRUE(parse_limit_file("set.toml", text, limits, error)) << error;
    ASSERT_TRUE(limits.warn_humidity && limits.warn_voltage && limits.warn_noise);
    EXPECT_EQ(limits.warn_humidity->lo, 30.0);
    EXPECT_EQ(limits.warn_humidity->hi, 60.0);
    EXPECT_EQ(limits.warn_voltage->hi, 3.0);
    EXPECT_EQ(limits.warn_noise, 20U);
}

TEST(LimitFileTest, TakesWhatLiesOnTheEdgeOfWhatItAllows) {
    struct Case {
        std::string text;
        const char* what;
    };
    const std::string h = kHead;
    const Case cases[] = {
        {"id = \"" + std::string(64, 'a') + "\"\nversion = \"3\"\n", "a name of 64 characters"},
        {h + "part = \" !~x\"\n", "a name of the first and last printable characters"},
        {h + "[humidity]\nlow = 45\nhigh = 45\n", "a limit whose low is its high"},
        {h + "[noise]\nhigh = 0\nwarn_high = 0\n", "a span of no counts at all"},
    };
    for (const Case& c : cases) {
        RunLimits limits;
        std::string error;
        EXPECT_TRUE(parse_limit_file("set.toml", c.text, limits, error)) << c.what << ": " << error;
        EXPECT_TRUE(limits.set.has_value()) << c.what;
    }
}

TEST(LimitFileTest, OnlyTheIdAndVersionAreNeeded) {
    RunLimits limits;
    std::string error;
    ASSERT_TRUE(parse_limit_file("set.toml", kHead, limits, error)) << error;
    // The set's name doesn't count as a limit: any() is false although set is filled.
    EXPECT_FALSE(limits.any());
    ASSERT_TRUE(limits.set.has_value());
    EXPECT_EQ(limits.set->part, "");
}

TEST(LimitFileTest, RefusesWhatIsWrongNamingTheFileAndLine) {
    struct Case {
        std::string text;
        const char* error;
    };
    const std::string h = kHead;
    const Case cases[] = {
        {"version = \"3\"\n", "set.toml: the limit set has no id"},
        {"id = \"a\"\n", "set.toml: the limit set has no version"},
        {h + "colour = \"red\"\n", "set.toml:3: unknown key 'colour'"},
        {h + "[humidity]\nlow = 30\nlimit = 5\n", "set.toml:5: unknown key 'humidity.limit'"},
        {h + "[noise]\nlow = 3\n", "set.toml:4: unknown key 'noise.low'"},
        {"id = 7\nversion = \"3\"\n", "set.toml:1: id is an integer, not a string"},
        {h + "[humidity]\nlow = \"30\"\n", "set.toml:4: humidity.low is a string, not a number"},
        {h + "humidity = 30\n", "set.toml:3: humidity is an integer, not a table"},
        {h + "[noise]\nhigh = 2.5\n", "set.toml:4: noise.high is a decimal number, not a whole"},
        {h + "[noise]\nhigh = -1\n", "set.toml:4: noise.high -1 is not a number of counts"},
        {h + "[voltage]\nhigh = nan\n", "set.toml:4: voltage.high is not a finite number"},
        {h + "[humidity]\nunit = \"%\"\n", "set.toml:4: humidity.unit '%' is not %RH"},
        {h + "[humidity]\nlow = 60\nhigh = 30\n", "set.toml:4: humidity: low 60 is above high 30"},
        {h + "[humidity]\nlow = 30\nhigh = 60\nwarn_low = 25\n",
         "set.toml:6: humidity: the marginal band 25: is not inside the limit 30:60"},
        {h + "[voltage]\nhigh = 3\n\nwarn_high = 3.5\n",
         "set.toml:6: voltage: the marginal band :3.5 is not inside the limit :3"},
        {h + "[humidity]\nwarn_high = 50\n",
         "set.toml:4: humidity: a marginal band lies inside a limit"},
        {h + "[noise]\nhigh = 10\nwarn_high = 11\n",
         "set.toml:5: noise: the marginal band 11 is not inside the limit 10"},
        {h + "[noise]\nwarn_high = 11\n", "set.toml:4: noise: a marginal band lies inside"},
        {"id = \"\"\nversion = \"3\"\n", "set.toml:1: id '' is not 1 to 64 printable"},
        {h + "part = \"   \"\n", "set.toml:3: part '   ' is not 1 to 64 printable"},
        {"id = \"" + std::string(65, 'a') + "\"\nversion = \"3\"\n", "set.toml:1: id 'aaaa"},
        {h + "part = \"P\\u007F1\"\n", "set.toml:3: part 'P"},
        {h + "[humidity\n", "set.toml:3: "},
    };
    for (const Case& c : cases) {
        RunLimits limits;
        // A marker value no case contains: if it is still 99 afterwards, the refused text wrote
        // nothing there, even where a valid high was read before the fault.
        limits.noise = 99;
        std::string error;
        EXPECT_FALSE(parse_limit_file("set.toml", c.text, limits, error)) << c.text;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It lets a case give just the opening of a message, as the unclosed "[humidity"
        // does with only file and line.
        EXPECT_EQ(error.rfind(c.error, 0), 0U) << c.text << "\n" << error;
        EXPECT_EQ(limits.noise, 99U) << "changed on refusal: " << c.text;
        EXPECT_FALSE(limits.set.has_value());
    }
}

TEST(LimitFileTest, AFileBeyondAMebibyteIsRefusedUnread) {
    // A limit set is a few lines: a huge file (or one that never ends) is not read into memory.
    TempDir folder("adda-limit-file");
    struct Case {
        std::size_t comment;  // the length of a comment line after the head
        bool taken;
    };
    // The head, the comment's '#' and its line's end, then the comment: a file of 1 MiB, then
    // one byte more.
    const std::size_t around = std::string(kHead).size() + 2;
    // The head is 35 bytes, and '#' and the newline make 37. A comment of the maximum less 37
    // therefore fills the file to exactly the limit, which is still taken, and one more 'x' is
    // refused.
    const Case cases[] = {{1000, true},
                          {kMaxLimitFileBytes - around, true},
                          {kMaxLimitFileBytes - around + 1, false},
                          {kMaxLimitFileBytes, false}};
    for (const Case& c : cases) {
        const std::string path = folder.path() + "/limits.toml";
        // The unnamed stream truncates the previous case's file, then flushes and closes at the
        // end of this statement. A named stream still open at the read could leave bytes in its
        // buffer and make the file look shorter.
        std::ofstream(path) << kHead << "#" << std::string(c.comment, 'x') << "\n";
        RunLimits limits;
        std::string error;
        EXPECT_EQ(read_limit_file(path, limits, error), c.taken) << c.comment;
        // The size refusal names the path without a line, and success leaves the error empty.
        EXPECT_EQ(error, c.taken ? "" : path + ": is larger than 1 MiB, not a limit file");
        EXPECT_EQ(limits.set.has_value(), c.taken);
    }
}

TEST(LimitFileTest, TheFingerprintIsSha256) {
    // FIPS 180-4's examples: one block, the empty message, and two blocks.
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // These 56 bytes need a marker byte and an 8-byte length after them, 65 in all, which is one
    // more than a 64-byte block holds and so forces the second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace adda
