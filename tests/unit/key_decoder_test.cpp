// SPDX-License-Identifier: GPL-2.0-or-later
// Terminal bytes to PC key codes.
#include "emulation/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adda {

namespace {

// '|' in the input marks a quiet spell (no byte for longer than the ESC wait); every input
// also ends with one.
std::vector<int> decode(const std::string& bytes) {
    KeyDecoder d;
    std::vector<int> keys;
    // Keys come out as a flat list of ints: an ordinary key is one value, an extended key is 0 and
    // then its code, so Up adds 0, 0x48. Draining after each byte keeps the decoder's bounded
    // buffer from filling, so a long input loses no keys here.
    const auto drain = [&] {
        while (d.has_key()) {
            keys.push_back(d.take_key());
        }
    };
    for (char c : bytes) {
        if (c == '|') {
            d.settle_now();
        } else {
            // Plain char may be signed; the cast hands the decoder a value from 0 to 255.
            d.feed(static_cast<std::uint8_t>(c));
        }
        drain();
    }
    // A trailing ESC has no next byte to show whether it begins a sequence. Without this settle
    // the lone ESC case would give no key and leave the decoder pending.
    d.settle_now();
    drain();
    EXPECT_FALSE(d.pending());
    return keys;
}

struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> keys;
};

TEST(KeyDecoder, Table) {
    // Some literals are split after \x1b because a hex escape takes in every hex digit that
    // follows, so a directly following 1 would join it. The NUL row passes a length, since
    // building the string from a bare pointer would stop at the NUL and test nothing.
    const Case cases[] = {
        {"printable keys and control codes are their bytes",
         "1a \r\t\x7f\x03",
         {'1', 'a', ' ', 13, 9, 127, 3}},
        {"a lone ESC is 27 once input goes quiet", "\x1b", {27}},
        {"ESC, quiet, then 1", "\x1b|1", {27, '1'}},
        {"two ESCs in a row are two ESC keys", "\x1b\x1b", {27, 27}},
        {"Up", "\x1b[A", {0, 0x48}},
        {"Down, Right, Left", "\x1b[B\x1b[C\x1b[D", {0, 0x50, 0, 0x4D, 0, 0x4B}},
        {"application-mode arrows", "\x1bOA\x1bOD", {0, 0x48, 0, 0x4B}},
        {"Home and End, both forms",
         "\x1b[H\x1b[F\x1bOH\x1b[1~\x1b[4~",
         {0, 0x47, 0, 0x4F, 0, 0x47, 0, 0x47, 0, 0x4F}},
        {"Insert, Delete, PgUp, PgDn",
         "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
         {0, 0x52, 0, 0x53, 0, 0x49, 0, 0x51}},
        {"F1 to F4 (SS3)", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0, 0x3B, 0, 0x3C, 0, 0x3D, 0, 0x3E}},
        {"F5 to F12 (CSI ~)",
         "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
         {0, 0x3F, 0, 0x40, 0, 0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0, 0x85, 0, 0x86}},
        {"Linux console F1 and F5", "\x1b[[A\x1b[[E", {0, 0x3B, 0, 0x3F}},
        {"modifiers are dropped: Ctrl+Up, Shift+F5, Alt+Del",
         "\x1b[1;5A\x1b[15;2~\x1b[3;3~",
         {0, 0x48, 0, 0x3F, 0, 0x53}},
        {"xterm's modified SS3 F1", "\x1bO5P", {0, 0x3B}},
        {"Shift+Tab", "\x1b[Z", {0, 0x0F}},
        {"Alt+key is swallowed",
         "\x1bx\x1b"
         "1\x1b\r",
         {}},
        {"Alt+[ and Alt+O alone are swallowed, not ESC", "\x1b[|\x1bO|", {}},
        {"unknown sequences are swallowed whole", "\x1b[99~\x1b[?1;2c\x1b[<0;3;4M\x1b[200~", {}},
        {"a cut-off sequence is swallowed, what follows is a key", "\x1b[1;|5", {'5'}},
        {"keys around a sequence", "1\x1b[A2", {'1', 0, 0x48, '2'}},
        {"a NUL from the terminal is Ctrl+@", std::string("\0", 1), {0, 3}},
        {"a control byte inside a sequence ends it and counts", "\x1b[1\r", {13}},
        {"an X10 mouse report is one ignored key, whatever its bytes",
         "\x1b[M 11\x1b[M!\x1b\x1b"
         "2",
         {'2'}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
    }
}

TEST(KeyDecoder, ASequenceSplitAcrossReadsIsStillOneKey) {
    // Bytes fed one at a time with has_key checked between them, as reads would deliver them.
    KeyDecoder d;
    // Each proper prefix must hold back its bytes: no key yet, but pending, so a reader can tell
    // that input is unfinished.
    for (char c : std::string("\x1b[1")) {
        d.feed(static_cast<std::uint8_t>(c));
        EXPECT_FALSE(d.has_key());
        EXPECT_TRUE(d.pending());
    }
    for (char c : std::string(";5")) {
        d.feed(static_cast<std::uint8_t>(c));
    }
    // The final byte completes the key with no settle needed. The ;5 modifier leaves no trace: the
    // result is plain Left, 0 then 0x4B.
    d.feed('D');
    EXPECT_FALSE(d.pending());
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take_key(), 0);
    EXPECT_EQ(d.take_key(), 0x4B);
    EXPECT_FALSE(d.has_key());
}

TEST(KeyDecoder, AFloodIsCutAtTheBufferNotSplitInsideAKey) {
    KeyDecoder d;
    // Nothing is taken during the flood, so the buffer has to overflow.
    for (int i = 0; i < 1000; ++i) {
        for (char c : std::string("\x1b[A")) {
            d.feed(static_cast<std::uint8_t>(c));
        }
    }
    int count = 0;
    while (d.has_key()) {
        EXPECT_EQ(d.take_key(), 0);
        // Fatal, because the second half of the pair must be there before it is taken. A limit
        // counted in ints could cut between the 0 and the 0x48; counted in keystrokes, 15 keys are
        // 30 ints.
        ASSERT_TRUE(d.has_key());
        EXPECT_EQ(d.take_key(), 0x48);
        ++count;
    }
    EXPECT_EQ(count, 15) << "the PC's buffer holds 15 keystrokes";
    EXPECT_EQ(d.take_dropped(), 1000u - 15u);
    // Taking the dropped count also resets it, so the 985 lost keys are reported once.
    EXPECT_EQ(d.take_dropped(), 0u);
}

TEST(KeyDecoder, BytesWithin100MsOfEachOtherAreOneKeyAndALongerGapSettlesTheEsc) {
    struct Timed {
        const char* what;
        std::vector<std::pair<std::uint64_t, char>> bytes;  // arrival in us, byte
        std::vector<int> keys;
    };
    // Times are passed in, so no case sleeps. A gap of exactly 100000 us already settles the ESC,
    // as the second row shows. In the last row, 199990 us pass after the '[', so the ESC and '['
    // are discarded and A is an ordinary key.
    const Timed cases[] = {
        {"Up split over a slow link", {{0, '\x1b'}, {50000, '['}, {99000, 'A'}}, {0, 0x48}},
        {"ESC, then x 100 ms later", {{0, '\x1b'}, {100000, 'x'}}, {27, 'x'}},
        {"ESC, then 1 a second later", {{0, '\x1b'}, {1000000, '1'}}, {27, '1'}},
        {"ESC and x together are Alt+x", {{0, '\x1b'}, {2000, 'x'}}, {}},
        {"a sequence cut short by a gap is dropped",
         {{0, '\x1b'}, {10, '['}, {200000, 'A'}},
         {'A'}},
    };
    for (const Timed& c : cases) {
        KeyDecoder d;
        // No settle is called between bytes: feed_at must itself notice the gap from the arrival
        // times and settle what was held before it takes the new byte.
        for (const auto& [us, byte] : c.bytes) {
            d.feed_at(static_cast<std::uint8_t>(byte), us);
        }
        d.settle(c.bytes.back().first + KeyDecoder::kSequenceGapUs);
        std::vector<int> keys;
        while (d.has_key()) {
            keys.push_back(d.take_key());
        }
        EXPECT_EQ(keys, c.keys) << c.what;
        EXPECT_FALSE(d.pending()) << c.what;
    }
}

}  // namespace

}  // namespace adda
