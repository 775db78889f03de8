// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal console's keyboard on the manual clock, through a pseudo-terminal: when a lone
// ESC is the ESC key, and what the keys typed during a delay become.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/terminal.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/pc.h"
#include "tests/support/manual_clock.h"
#include "tests/support/raw_pty.h"

namespace adda {

namespace {

constexpr std::uint64_t kMs = 1000;

// The console reads the pseudo-terminal's far side, in raw mode; the test types on the near
// side, on the manual clock. The screen goes into a pipe.
class TerminalOnManualClock : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_raw_pty(keyboard_, terminal_));
        ASSERT_EQ(pipe2(screen_, O_NONBLOCK), 0);
        console_ = std::make_unique<TerminalConsole>(terminal_, screen_[1], clock_);
        install_pc({nullptr, console_.get(), nullptr, nullptr});
    }
    void TearDown() override {
        install_pc({});
        console_.reset();
        for (int fd : {keyboard_, terminal_, screen_[0], screen_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void type_at(std::uint64_t us, std::string bytes) {
        clock_.arrive_at(us, keyboard_, std::move(bytes));
    }
    std::string sent() {
        std::string all;
        char buf[512];
        ssize_t n = 0;
        while ((n = read(screen_[0], buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    // Each key read with getch, and the time on the clock when it was given.
    std::vector<std::pair<int, std::uint64_t>> read_keys(std::size_t count) {
        std::vector<std::pair<int, std::uint64_t>> keys;
        while (keys.size() < count) {
            const int code = getch();
            keys.emplace_back(code, clock_.now_us());
        }
        return keys;
    }

    ManualClock clock_;
    int keyboard_ = -1;
    int terminal_ = -1;
    int screen_[2] = {-1, -1};
    std::unique_ptr<TerminalConsole> console_;
};

using Keys = std::vector<std::pair<int, std::uint64_t>>;

struct Arrival {
    std::uint64_t us;
    std::string bytes;
};

struct GapCase {
    const char* what;
    std::vector<Arrival> typed;
    Keys keys;  // each code, and when getch gave it
};

TEST_F(TerminalOnManualClock, ALoneEscIsTheEscKeyAfter100MsOfSilenceAndNotBefore) {
    const GapCase cases[] = {
        {"a lone ESC is the ESC key 100 ms after it came", {{0, "\x1b"}}, {{27, 100 * kMs}}},
        {"the rest of Up 99 ms after the ESC is Up",
         {{0, "\x1b"}, {99 * kMs, "[A"}},
         {{0, 99 * kMs}, {72, 99 * kMs}}},
        {"the rest of Up 100 ms after the ESC: ESC, then [ and A",
         {{0, "\x1b"}, {100 * kMs, "[A"}},
         {{27, 100 * kMs}, {'[', 100 * kMs}, {'A', 100 * kMs}}},
        {"a slow link: each byte of Up within 100 ms of the one before is still Up",
         {{0, "\x1b"}, {60 * kMs, "["}, {150 * kMs, "A"}},
         {{0, 150 * kMs}, {72, 150 * kMs}}},
        {"a sequence cut short by silence is dropped whole, never ESC",
         {{0, "\x1b[1"}, {300 * kMs, "x"}},
         {{'x', 300 * kMs}}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        clock_ = ManualClock();
        SetUp();
        for (const Arrival& a : c.typed) {
            type_at(a.us, a.bytes);
        }
        EXPECT_EQ(read_keys(c.keys.size()), c.keys);
    }
}

TEST_F(TerminalOnManualClock, KbhitOnAPendingEscWaitsOutTheGapAndThenAnswers) {
    type_at(0, "\x1b");
    delay(150);
    EXPECT_NE(kbhit(), 0);
    EXPECT_EQ(clock_.now_us(), 150 * kMs) << "the gap was over during the delay: no wait";
    EXPECT_EQ(getch(), 27);

    type_at(160 * kMs, "\x1b");
    delay(20);
    EXPECT_NE(kbhit(), 0);
    EXPECT_EQ(clock_.now_us(), 260 * kMs) << "kbhit settles the ESC before it answers";
    EXPECT_EQ(getch(), 27);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(clock_.now_us(), 260 * kMs) << "nothing pending: kbhit does not wait";

    // ESC and 1 within the gap are Alt+1, which the PC has no code for.
    type_at(300 * kMs, "\x1b");
    type_at(340 * kMs, "1");
    delay(50);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(clock_.now_us(), 340 * kMs) << "the answer comes as the key ends";
}

TEST_F(TerminalOnManualClock, KeysTypedDuringADelayAreStampedAsTheyArriveAndDoNotShortenIt) {
    const GapCase cases[] = {
        {"ESC at 50 ms and the rest of Up at 120 ms, read after the delay: Up",
         {{50 * kMs, "\x1b"}, {120 * kMs, "[A"}},
         {{0, 200 * kMs}, {72, 200 * kMs}}},
        {"ESC at 50 ms and the rest of Up at 180 ms: the ESC key, then [ and A",
         {{50 * kMs, "\x1b"}, {180 * kMs, "[A"}},
         {{27, 200 * kMs}, {'[', 200 * kMs}, {'A', 200 * kMs}}},
        {"keys typed during the delay wait for the program, in order",
         {{10 * kMs, "a"}, {20 * kMs, "b"}, {199 * kMs, "c"}},
         {{'a', 200 * kMs}, {'b', 200 * kMs}, {'c', 200 * kMs}}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        clock_ = ManualClock();
        SetUp();
        for (const Arrival& a : c.typed) {
            type_at(a.us, a.bytes);
        }
        delay(200);
        EXPECT_EQ(clock_.now_us(), 200 * kMs) << "the delay lasts its time, keys or not";
        EXPECT_EQ(read_keys(c.keys.size()), c.keys);
    }
}

// The loopback test asks kbhit right after its second 100 ms wait, which watched the terminal
// to its end: the answer is that look's, with no second look.
TEST_F(TerminalOnManualClock, KbhitRightAfterAQuietWaitAsksTheTerminalNothingMore) {
    struct Case {
        const char* what;
        std::vector<Arrival> typed;
        std::uint64_t worked_us;  // the program's work between the delay and kbhit
        bool asks;
        int key;  // 0: none
    };
    const Case cases[] = {
        {"nothing typed: no key, and no second look", {}, 0, false, 0},
        {"a key during the delay: the delay read it", {{50 * kMs, "a"}}, 0, false, 'a'},
        {"a key during the delay, the ESC after it settled in it",
         {{20 * kMs, "\x1b"}, {150 * kMs, "b"}},
         0,
         false,
         27},
        {"5 ms of work after the delay: kbhit looks again, and finds the key typed meanwhile",
         {{202 * kMs, "c"}},
         5 * kMs,
         true,
         'c'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        clock_ = ManualClock();
        SetUp();
        for (const Arrival& a : c.typed) {
            type_at(a.us, a.bytes);
        }
        delay(200);
        EXPECT_EQ(clock_.now_us(), 200 * kMs);
        clock_.advance_to(clock_.now_us() + c.worked_us);
        const std::size_t polls = clock_.polls();
        EXPECT_EQ(kbhit() != 0, c.key != 0);
        EXPECT_EQ(clock_.polls() > polls, c.asks);
        if (c.key != 0) {
            EXPECT_EQ(getch(), c.key);
        }
    }
}

// A key that comes between the end of a wait and kbhit waits for the next wait, which it ends
// at once.
TEST_F(TerminalOnManualClock, AKeyRightAfterAQuietWaitIsTakenByTheNextOne) {
    delay(100);
    ASSERT_EQ(write(keyboard_, "k", 1), 1);
    struct pollfd handed_on {
        terminal_, POLLIN, 0
    };
    ASSERT_EQ(poll(&handed_on, 1, 5000), 1) << "the pseudo-terminal hands the byte on";
    EXPECT_EQ(kbhit(), 0) << "the wait's own look stands";
    delay(1);
    EXPECT_NE(kbhit(), 0);
    EXPECT_EQ(getch(), 'k');
}

TEST_F(TerminalOnManualClock, AKeyTheFullBufferCannotTakeIsDroppedWithABell) {
    cputs("Channel");
    // 15 keystrokes fill the buffer; Up is one keystroke of two codes. The 16th and 17th are
    // dropped, with a bell each, as they arrive.
    type_at(10 * kMs, "abcdefghijklmn\x1b[A");
    type_at(20 * kMs, "xy");
    delay(100);
    EXPECT_EQ(sent(), "Channel\a\a");
    Keys keys = read_keys(16);
    std::string typed;
    for (const auto& key : keys) {
        typed += static_cast<char>(key.first);
    }
    EXPECT_EQ(typed, std::string("abcdefghijklmn\0H", 16));
    EXPECT_EQ(kbhit(), 0) << "x and y were dropped";
    EXPECT_EQ(sent(), "") << "no bell for keys that fit";
}

}  // namespace

}  // namespace adda
