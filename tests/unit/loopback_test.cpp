// SPDX-License-Identifier: GPL-2.0-or-later
// The loopback test against the simulated register, on the manual clock: the words written,
// their timing, the value line and the keys.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/csv_reading_log.h"
#include "services/reading_log.h"
#include "tests/support/sim_pc_fixture.h"

namespace adda {

namespace {

// Runs testadloopback() on a simulated PC and compares what it did with exact expectations. Each
// test sets the words the card will answer and schedules key presses at simulated times;
// run_test() then runs the loop to its end while a kbhit hook copies the value line, the cursor
// and the time. Those copies, the card's access log and the clock's sleeps are what the tests
// check. Keys have to be scheduled before the run, and a run needs two at its end: an ESC that
// leaves the loop and one more key that lets the function return.
constexpr std::uint64_t kEntryUs = 10000;  // the delay after the header
constexpr std::uint64_t kPassUs = 201000;  // 1 + 100 + 100 ms
// The first value line is drawn at 211000 us. Pass n, counted from 0, draws at kFirstDrawUs + n *
// kPassUs, so a key due at that moment is found by that pass's kbhit.
constexpr std::uint64_t kFirstDrawUs = kEntryUs + kPassUs;

// The value line at each kbhit, i.e. once per pass, right after it was drawn.
struct Observed {
    std::vector<std::string> lines;  // columns 10 to 37 of row 6
    std::vector<std::pair<int, int>> cursors;
    std::vector<std::uint64_t> kbhit_us;
};

Observed run_test(SimPc& pc) {
    Observed run;
    pc.screen.on_kbhit = [&](bool) {
        // Columns count from 1 and substr() from 0, so offset 9 is column 10; 28 characters is the
        // full line, with its leading and trailing blanks.
        run.lines.push_back(pc.screen.row(6).substr(9, 28));
        run.cursors.emplace_back(pc.screen.cursor_column(), pc.screen.cursor_row());
        run.kbhit_us.push_back(pc.clock.now_us());
    };
    // The menu, whose probe sets this global, is not run here, so the base address is set by hand;
    // the access log must show the same port.
    ioport = 0xE000;
    testadloopback();
    return run;
}

// What the value line must show for a sample, computed from the exact line in integers:
// volts = s / 512 = s * 0.001953125, rounded half to even at five decimals; humidity =
// ((s / 512 - 2.15) * 1000) / 9 = (1000 s - 1100800) / 4608, truncated toward zero.
std::string expected_line(int s) {
    const long long nanovolts = static_cast<long long>(s) * 1953125;
    long long q = nanovolts / 10000;
    const long long r = nanovolts % 10000;
    // q counts steps of 0.00001 V and r is the remainder. Sample 8 gives q = 1562 and r = 5000, a
    // tie on an even q, so it stays 0.01562; sample 24 gives 4687 and 5000, a tie on an odd q, so
    // it becomes 0.04688.
    if (r > 5000 || (r == 5000 && q % 2 == 1)) {
        ++q;
    }
    // Integer division drops the fraction: sample 0 gives -1100800 / 4608 = -238, and sample 1097
    // gives -3800 / 4608 = 0, not -1.
    const long long humidity = (1000LL * s - 1100800) / 4608;
    char line[64];
    std::snprintf(line, sizeof line, " 2 :  %lld.%05lldV  %7lld %%RH ", q / 100000, q % 100000,
                  humidity);
    return line;
}

TEST(Loopback, EveryOneOfThe4096SamplesShowsTheExactVoltageAndHumidity) {
    SimPc pc;
    std::vector<std::uint16_t> words;
    for (int s = 0; s < 4096; ++s) {
        words.push_back(static_cast<std::uint16_t>(s));
    }
    pc.card.queue_words(words);
    pc.card.keep_log(false);
    // The first ESC is due as pass 4095 draws the last sample; a pass sooner or later would change
    // the number of lines checked below.
    pc.screen.type_at(kFirstDrawUs + 4095 * kPassUs, "\x1b\x1b");
    const Observed run = run_test(pc);
    ASSERT_EQ(run.lines.size(), 4096u);
    for (int s = 0; s < 4096; ++s) {
        ASSERT_EQ(run.lines[static_cast<std::size_t>(s)], expected_line(s)) << "sample " << s;
    }
}

TEST(Loopback, EdgeSamples) {
    struct Case {
        std::uint16_t word;
        const char* line;
    };
    const Case cases[] = {
        {0, " 2 :  0.00000V     -238 %RH "},
        {8, " 2 :  0.01562V     -237 %RH "},    // exact half to even, down
        {24, " 2 :  0.04688V     -233 %RH "},   // and up
        {640, " 2 :  1.25000V     -100 %RH "},  // x1 rounded to single is exactly -900
        {1096, " 2 :  2.14062V       -1 %RH "},
        {1097, " 2 :  2.14258V        0 %RH "},  // truncation toward zero
        {1105, " 2 :  2.15820V        0 %RH "},
        {1106, " 2 :  2.16016V        1 %RH "},
        {1216, " 2 :  2.37500V       25 %RH "},  // all-single arithmetic would give 24
        {1792, " 2 :  3.50000V      150 %RH "},  // and here 149
        {2048, " 2 :  4.00000V      205 %RH "},
        {4095, " 2 :  7.99805V      649 %RH "},
        {0xFFFF, " 2 :  7.99805V      649 %RH "},  // bits 12 to 15 are ignored
        {0xF800, " 2 :  4.00000V      205 %RH "},
    };
    SimPc pc;
    std::vector<std::uint16_t> words;
    for (const Case& c : cases) {
        words.push_back(c.word);
    }
    pc.card.queue_words(words);
    // x is not a hex digit, so the escape ends at 1b and the string is two keys: ESC and the key
    // that returns.
    pc.screen.type_at(kFirstDrawUs + (std::size(cases) - 1) * kPassUs, "\x1bx");
    const Observed run = run_test(pc);
    ASSERT_EQ(run.lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(run.lines[i], cases[i].line) << "word " << cases[i].word;
        EXPECT_EQ(run.cursors[i], std::make_pair(38, 6)) << "the cursor stays behind the line";
    }
}

// The record keeps the very values the value line shows, one reading per pass.
TEST(Loopback, TheRecordOfEachReadingHoldsWhatTheValueLineShows) {
    struct Recorder : ReadingLog {
        std::vector<std::string> lines;
        void record(std::int16_t sample, double voltage, std::int16_t humidity) override {
            lines.push_back(csv_reading_line(0, sample, voltage, humidity));
        }
    } recorder;
    const std::uint16_t words[] = {0, 8, 24, 640, 1096, 1097, 1216, 1792, 4095, 0xFFFF};
    SimPc pc;
    pc.card.queue_words(std::vector<std::uint16_t>(std::begin(words), std::end(words)));
    pc.screen.type_at(kFirstDrawUs + (std::size(words) - 1) * kPassUs, "\x1bx");
    // The local pc hides the function of that name, hence adda::pc(). The services are taken once
    // SimPc exists, so the reading log is the only one that differs from the simulated set.
    PcServices services = adda::pc();
    services.readings = &recorder;
    install_pc(services);
    const Observed run = run_test(pc);
    ASSERT_EQ(recorder.lines.size(), std::size(words));
    ASSERT_EQ(run.lines.size(), std::size(words));
    for (std::size_t i = 0; i < std::size(words); ++i) {
        SCOPED_TRACE(run.lines[i]);
        // " 2 :  4.00000V      205 %RH " -> "4.00000" and "205"
        const std::string& line = run.lines[i];
        // The voltage starts at offset 6, after the channel, and is seven characters long. The
        // humidity is right-aligned in seven characters from offset 16, and its leading blanks are
        // cut because the CSV has none.
        const std::string voltage = line.substr(6, 7);
        const std::string humidity =
            line.substr(16, 7).substr(line.substr(16, 7).find_first_not_of(' '));
        EXPECT_EQ(recorder.lines[i], "1970-01-01T00:00:00.000Z," +
                                         std::to_string(words[i] & 0x0FFF) + "," + voltage + "," +
                                         humidity);
    }
}

TEST(Loopback, TheScreenHoldsTheHeaderAndTheValueLineOnly) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    pc.screen.type("zzz");  // typed on the menu before: the test clears the screen first
    pc.screen.type_at(kFirstDrawUs, "\x1b");
    pc.screen.type_at(kFirstDrawUs + 1, "x");
    gotoxy(1, 20);
    cputs("left over from the menu");
    run_test(pc);
    // 25 newlines are an empty screen, each row without its trailing blanks. Index 3 is the start
    // of row 4; the header is 41 characters long, and the two newlines after it lead to the start
    // of row 6.
    std::string expected(25, '\n');
    expected.insert(3, "       Channel   voltage  hunidity sensor");
    expected.insert(3 + 41 + 2, "          2 :  4.00000V      205 %RH");
    EXPECT_EQ(pc.screen.text(), expected);
    EXPECT_EQ(pc.screen.row(4).substr(7, 35), "Channel   voltage  hunidity sensor ");
}

TEST(Loopback, EachPassWritesTheFourWordsThenReadsOnceAtTheirPace) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    const int passes = 5;
    pc.screen.type_at(kFirstDrawUs + (passes - 1) * kPassUs, "\x1b");
    // The second key comes 5 s after ESC, so a write or a sleep during that wait would show in the
    // log or in the list of sleeps.
    pc.screen.type_at(kFirstDrawUs + (passes - 1) * kPassUs + 5000000, "x");
    const Observed run = run_test(pc);

    const auto& log = pc.card.log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(5 * passes));
    for (int p = 0; p < passes; ++p) {
        SCOPED_TRACE("pass " + std::to_string(p));
        const std::uint64_t start = kEntryUs + static_cast<std::uint64_t>(p) * kPassUs;
        const PortAccess* a = &log[static_cast<std::size_t>(5 * p)];
        const char kinds[] = {'W', 'W', 'W', 'W', 'R'};
        // Bit 7 is set in the first word and cleared 1 ms later. Bit 12 then goes up and down and
        // the read follows, all at the same simulated time, so only their order in the log tells
        // them apart.
        const std::uint16_t words[] = {0x0081, 0x0001, 0x1001, 0x0001, 0x0800};
        const std::uint64_t times[] = {start, start + 1000, start + 1000, start + 1000,
                                       start + 1000};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(a[i].kind, kinds[i]);
            EXPECT_EQ(a[i].port, 0xE000);
            EXPECT_EQ(a[i].word, words[i]);
            EXPECT_EQ(a[i].us, times[i]);
        }
        EXPECT_EQ(run.kbhit_us[static_cast<std::size_t>(p)], start + kPassUs)
            << "drawn 200 ms after the read";
    }
    std::vector<unsigned> sleeps{10};
    for (int p = 0; p < passes; ++p) {
        sleeps.insert(sleeps.end(), {1, 100, 100});
    }
    EXPECT_EQ(pc.clock.sleeps(), sleeps) << "and nothing is written on the way out";
}

TEST(Loopback, SpacePausesWithTheRegisterStillAndAnyKeyResumes) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    const std::uint64_t paused_at = kFirstDrawUs;  // Space seen at the end of pass 0
    const std::uint64_t resumed_at = paused_at + 3000000;
    pc.screen.type_at(paused_at, " ");
    pc.screen.type_at(resumed_at, "\x1b");  // ESC in a pause only ends the pause
    pc.screen.type_at(resumed_at + kPassUs,
                      "\x1b"
                      "q");
    const Observed run = run_test(pc);

    // Lines are captured at each kbhit, so a count of two also shows that the pause waits for its
    // key without polling kbhit.
    ASSERT_EQ(run.lines.size(), 2u) << "pass 0 and the pass after the pause, which takes ESC";
    const auto& log = pc.card.log();
    ASSERT_EQ(log.size(), 10u);
    EXPECT_EQ(log[4].us, kEntryUs + 1000) << "pass 0's read";
    EXPECT_EQ(log[5].us, resumed_at) << "the next pass begins the moment the pause ends";
    EXPECT_EQ(log[5].word, 0x0081);
    EXPECT_EQ(pc.screen.keys_left(), 0u) << "q was taken as the key after ESC";
}

TEST(Loopback, KeysTypedAtOnceAreTakenOnePerPass) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    // Typed during pass 0: a, b, c are dropped one per pass, ESC is taken at the end of pass 3.
    pc.screen.type_at(50000, "abc\x1b");
    pc.screen.type_at(60000, "\x1b");
    const Observed run = run_test(pc);
    EXPECT_EQ(run.lines.size(), 4u);
    EXPECT_EQ(pc.card.log().size(), 20u);
    EXPECT_EQ(pc.screen.keys_left(), 0u) << "the second ESC only returned to the caller";
}

TEST(Loopback, KeysScheduledOutOfOrderArriveInTimeOrder) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    pc.screen.type_at(kFirstDrawUs + 2 * kPassUs, "\x1b");  // given first, arrives third
    pc.screen.type_at(kFirstDrawUs, "a");
    pc.screen.type_at(kFirstDrawUs + kPassUs, "b");
    pc.screen.type_at(kFirstDrawUs + 2 * kPassUs + 1, "q");
    std::vector<int> taken;
    pc.screen.on_key = [&](int code) { taken.push_back(code); };
    const Observed run = run_test(pc);
    EXPECT_EQ(taken, (std::vector<int>{'a', 'b', 27, 'q'}));
    EXPECT_EQ(run.lines.size(), 3u);
}

TEST(Loopback, AfterEscTheKeyThatReturnsIsWaitedForWithNothingWritten) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    // Although due at time 0, this ESC is not taken until the kbhit at the end of pass 0, so one
    // full pass of five accesses still runs.
    pc.screen.type_at(0, "\x1b");
    pc.screen.type_at(10000000, "\x1b");
    std::string screen_at_return;
    // The hook runs for both keys and overwrites the text each time, so what remains is the screen
    // as the returning key was taken.
    pc.screen.on_key = [&](int) { screen_at_return = pc.screen.text(); };
    run_test(pc);
    EXPECT_EQ(pc.card.log().size(), 5u);
    EXPECT_EQ(pc.clock.now_us(), 10000000u);
    EXPECT_EQ(pc.screen.text(), screen_at_return) << "no prompt, the last line stays";
}

}  // namespace

}  // namespace adda
