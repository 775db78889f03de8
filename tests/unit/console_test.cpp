// SPDX-License-Identifier: GPL-2.0-or-later
// The console's writing rules on the in-memory screen, and what the terminal backend sends.
#include "services/console.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/monotonic_clock.h"
#include "host/terminal.h"
#include "services/pc.h"
#include "services/run_failure.h"
#include "tests/support/ansi_screen.h"
#include "tests/support/memory_screen.h"
#include "tests/support/raw_pty.h"

namespace adda {

namespace {

class MemoryConsole : public ::testing::Test {
  protected:
    void SetUp() override { install_pc({nullptr, &screen_, nullptr, nullptr}); }
    void TearDown() override { install_pc({}); }
    MemoryScreen screen_;
};

TEST_F(MemoryConsole, LineFeedKeepsTheColumnAndCarriageReturnGoesToColumnOne) {
    cputs("ab\ncd");
    EXPECT_EQ(screen_.row(1).substr(0, 5), "ab   ");
    EXPECT_EQ(screen_.row(2).substr(0, 5), "  cd ");
    cputs("\rX");
    EXPECT_EQ(screen_.row(2).substr(0, 5), "X cd ");
    EXPECT_EQ(screen_.cursor_column(), 2);
    EXPECT_EQ(screen_.cursor_row(), 2);
}

TEST_F(MemoryConsole, CprintfFormatsAndNeverTurnsALineFeedIntoCarriageReturnLineFeed) {
    gotoxy(10, 3);
    cprintf("%04X|%d|%d\n", 0x300, 0, 255);
    EXPECT_EQ(screen_.row(3).substr(9, 12), "0300|0|255  ");
    EXPECT_EQ(screen_.cursor_column(), 20);
    EXPECT_EQ(screen_.cursor_row(), 4);
}

TEST_F(MemoryConsole, LongFormattedTextIsWrittenWhole) {
    const std::string long_text(300, 'z');
    EXPECT_EQ(cprintf("%s", long_text.c_str()), 300);
    EXPECT_EQ(screen_.row(4).substr(0, 60), std::string(60, 'z'));
    EXPECT_EQ(screen_.cursor_column(), 61);
    EXPECT_EQ(screen_.cursor_row(), 4);
}

// A console that keeps what is written to it, as it was written.
class WrittenText : public Console {
  public:
    void clear() override {}
    void move_to(int, int) override {}
    void write(std::string_view text) override { written.append(text); }
    bool key_waiting() override { return false; }
    int read_key() override { return 0; }
    void wait(unsigned) override {}
    std::string written;
};

// cprintf writes the program's own lines without vsnprintf: each format, with each value, is
// written as snprintf writes it, and returns its length; what it does not write itself (other
// flags, lengths, conversions, values) is vsnprintf's.
#define EXPECT_AS_PRINTF(...)                                                      \
    do {                                                                           \
        out.written.clear();                                                       \
        const int length = cprintf(__VA_ARGS__);                                   \
        char expected[4096];                                                       \
        const int n = std::snprintf(expected, sizeof expected, __VA_ARGS__);       \
        ASSERT_EQ(length, n) << #__VA_ARGS__;                                      \
        ASSERT_EQ(out.written, std::string(expected, static_cast<std::size_t>(n))) \
            << #__VA_ARGS__;                                                       \
    } while (false)

TEST(Cprintf, WritesEachConversionAsPrintfDoes) {
    WrittenText out;
    install_pc({nullptr, &out, nullptr, nullptr});
    EXPECT_AS_PRINTF("%2d :  %7.5fV  %7d %%RH ", 2, 4.001953125, 205);
    EXPECT_AS_PRINTF("                     I/O Address: %04X   IRQ: %d\n\r", 0xE000u, 11);
    EXPECT_AS_PRINTF("PCI %d bit AD/DA card found.\n\r", 12);
    for (const int v : {0, 1, -1, 7, -42, 255, 65535, 2147483647, -2147483647 - 1}) {
        EXPECT_AS_PRINTF("%d|%i|%2d|%-5d|%05d|%.3d|%8.3d|%.0d|%-8.3d|", v, v, v, v, v, v, v, v, v);
        const auto u = static_cast<unsigned>(v);
        EXPECT_AS_PRINTF("%u|%x|%X|%04X|%-6x|%.0x|%.5X|", u, u, u, u, u, u, u);
    }
    EXPECT_AS_PRINTF("%c|%3c|%-3c|%s|%.2s|%6s|%-6s|%.0s|%%|%s", 'a', 'b', 'c', "text", "text",
                     "text", "text", "text", "");
    // vsnprintf's: flags, a star, lengths, other conversions, values out of the plain range.
    EXPECT_AS_PRINTF("%+d|% d|%#x|%*d|%ld|%lld|%hd|%e|%g|%5.1e|%p", 5, 5, 255u, 4, 3, 9L, 9LL,
                     static_cast<short>(7), 1.5, 1.5, 1.5, static_cast<void*>(&out));
    for (const double v : {HUGE_VAL, -HUGE_VAL, std::nan(""), 1e300, -9007199254740992.0, 1e-320}) {
        EXPECT_AS_PRINTF("%7.5f|%f|%.12f|%010.3f", v, v, v, v);
    }
    install_pc({});
}

TEST(Cprintf, WritesDecimalsAsPrintfRoundsThem) {
    WrittenText out;
    install_pc({nullptr, &out, nullptr, nullptr});
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -2.5,
                                  0.125,
                                  0.375,
                                  1.0 / 64,
                                  3.0 / 64,
                                  0.000005,
                                  0.999999995,
                                  9.99999,
                                  1e-300,
                                  -1e-300,
                                  5e-324,
                                  4503599627370495.5,
                                  9007199254740991.0};
    // Every sample's voltage, as the value line shows it.
    for (int x = -4096; x <= 4096; ++x) {
        values.push_back(static_cast<double>(x) / 512.0);
    }
    // Doubles of every magnitude below 2^53, and of few binary places.
    std::mt19937_64 bits(20270104);
    for (int i = 0; i < 20000; ++i) {
        const double fraction = std::ldexp(static_cast<double>(bits() >> 11), -53);
        values.push_back((i % 2 == 0 ? 1 : -1) *
                         std::ldexp(fraction, static_cast<int>(bits() % 120) - 66));
        values.push_back(static_cast<double>(bits() % 1000000) / 1024.0);
    }
    for (const double v : values) {
        EXPECT_AS_PRINTF("%7.5fV|%f|%.0f|%.1f|%.3f|%-9.2f|%012.4f|%.9f|%F", v, v, v, v, v, v, v, v,
                         v);
    }
    install_pc({});
}

TEST_F(MemoryConsole, WrapsAfterTheLastColumnAndScrollsBelowTheLastRow) {
    gotoxy(80, 25);
    cputs("A");
    EXPECT_EQ(screen_.row(24)[79], 'A') << "the screen scrolled up by one row";
    EXPECT_EQ(screen_.row(25), std::string(80, ' '));
    EXPECT_EQ(screen_.cursor_column(), 1);
    EXPECT_EQ(screen_.cursor_row(), 25);
    cputs("\n\n");
    EXPECT_EQ(screen_.row(22)[79], 'A');
    EXPECT_EQ(screen_.cursor_row(), 25);
}

TEST_F(MemoryConsole, ClrscrBlanksAndHomes) {
    gotoxy(5, 5);
    cputs("text");
    clrscr();
    EXPECT_EQ(screen_.text(), std::string(25, '\n'));
    EXPECT_EQ(screen_.cursor_column(), 1);
    EXPECT_EQ(screen_.cursor_row(), 1);
}

// The terminal backend writing into a pipe, reading keys from another.
class TerminalOverPipes : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(out_), 0);
        ASSERT_EQ(pipe(in_), 0);
        console_ = std::make_unique<TerminalConsole>(in_[0], out_[1], clock_);
        install_pc({nullptr, console_.get(), nullptr, nullptr});
    }
    void TearDown() override {
        install_pc({});
        console_.reset();
        for (int fd : {out_[0], out_[1], in_[0], in_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    std::string sent() {
        std::string all;
        fcntl(out_[0], F_SETFL, O_NONBLOCK);
        char buf[512];
        ssize_t n = 0;
        while ((n = read(out_[0], buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(in_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int out_[2]{};
    int in_[2]{};
    MonotonicClock clock_;
    std::unique_ptr<TerminalConsole> console_;
};

TEST_F(TerminalOverPipes, SendsAnsiSequencesAndBareLineFeedsOnlyWhenFlushed) {
    clrscr();
    gotoxy(10, 6);
    cprintf("a\n\rb");
    EXPECT_EQ(sent(), "") << "output waits for a flush";
    console_->flush();
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J\x1b[6;10Ha\n\rb");
}

// A pass redraws its value line: where nothing of it changed, nothing is sent.
TEST_F(TerminalOverPipes, ARedrawThatChangesNothingShownSendsNothing) {
    struct Case {
        const char* what;
        int column;
        int row;
        const char* text;
        const char* sends;
    };
    const Case cases[] = {
        {"the same line over itself", 10, 6, " 2 :  4.00000V      205 %RH ", ""},
        {"one character changed: the line as written", 10, 6, " 2 :  4.00195V      205 %RH ",
         "\x1b[6;10H 2 :  4.00195V      205 %RH "},
        {"the same cells, the cursor left elsewhere", 10, 6, " 2 :  4.00000",
         "\x1b[6;10H 2 :  4.00000"},
        {"its last blank over itself, the cursor behind it as before", 37, 6, " ", ""},
    };
    clrscr();
    gotoxy(8, 4);
    cputs("Channel   voltage  hunidity sensor ");
    gotoxy(10, 6);
    cputs(" 2 :  4.00000V      205 %RH ");
    console_->flush();
    static_cast<void>(sent());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gotoxy(c.column, c.row);
        cputs(c.text);
        console_->flush();
        EXPECT_EQ(sent(), c.sends);
        // The line drawn whole again, behind the value's end, as each pass leaves it.
        gotoxy(10, 6);
        cputs(" 2 :  4.00000V      205 %RH ");
        console_->flush();
        static_cast<void>(sent());
    }
    // A repaint draws all of it, though nothing changed: the terminal may show anything.
    console_->repaint();
    EXPECT_EQ(sent(),
              "\x1b[H\x1b[2J\x1b[4;1H       Channel   voltage  hunidity sensor"
              "\x1b[6;1H          2 :  4.00000V      205 %RH\x1b[6;38H");
}

TEST_F(TerminalOverPipes, KeyWaitsFlushFirstAndPipeBytesArePlainKeys) {
    cputs("Choose:");
    type(std::string("1\x1b[A\x00", 5));
    EXPECT_EQ(getch(), '1');
    EXPECT_EQ(sent(), "Choose:");
    EXPECT_NE(kbhit(), 0);
    EXPECT_EQ(getch(), 27) << "from a pipe an ESC byte is the ESC key";
    EXPECT_EQ(getch(), '[');
    EXPECT_EQ(getch(), 'A');
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(kbhit(), 0);
}

TEST_F(TerminalOverPipes, AFloodOfKeysLosesNone) {
    std::string flood;
    for (int i = 0; i < 1000; ++i) {
        flood += static_cast<char>('a' + i % 26);
    }
    flood += '\x1b';
    type(flood);
    for (char expected : flood) {
        ASSERT_EQ(getch(), static_cast<unsigned char>(expected));
    }
    EXPECT_EQ(kbhit(), 0);
}

// A stalled reader and a non-blocking output (O_NONBLOCK on the terminal): the screen waits for
// it, whole, rather than losing what did not fit.
TEST_F(TerminalOverPipes, ANonBlockingOutputThatFillsUpLosesNothing) {
    ASSERT_EQ(fcntl(out_[1], F_SETFL, O_NONBLOCK), 0);
    std::string screenful;
    for (int i = 0; screenful.size() < 256 * 1024; ++i) {
        screenful += "line " + std::to_string(i) + "\r\n";
    }
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // stalled at first
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(out_[0], buf, sizeof buf)) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    cputs(screenful.c_str());
    console_->flush();
    close(out_[1]);
    out_[1] = -1;
    reader.join();
    EXPECT_EQ(received.size(), screenful.size());
    EXPECT_TRUE(received == screenful);
}

TEST_F(TerminalOverPipes, EndOfInputEndsTheProgram) {
    close(in_[1]);
    in_[1] = -1;
    // The end the user would choose, with no line: status 0, and the terminal's owner gives the
    // terminal back.
    const auto ends_with_status_0 = [](const std::function<void()>& body) {
        try {
            body();
        } catch (const RunFailure& end) {
            return end.status == 0 && end.text.empty();
        }
        return false;
    };
    EXPECT_TRUE(ends_with_status_0([] { getch(); }));
    EXPECT_TRUE(ends_with_status_0([] {
        while (kbhit() == 0) {
        }
    }));
}

// The test double that reads the terminal's bytes back: a sequence the backend never sends fails
// the test that fed it, naming the sequence, and the process goes on (it must not abort the
// whole test program); the text around it still lands.
TEST(AnsiScreenDouble, ASequenceItDoesNotKnowFailsTheTestWithAMessage) {
    struct Case {
        const char* bytes;
        const char* named;
    };
    const Case cases[] = {
        {"ab\x1b[?25lcd", "'\\x1B[?25l'"},
        {"ab\x1b[2 qcd", "'\\x1B[2 q'"},
        {"ab\x1b[1mcd", "'\\x1B[1m'"},
        {"ab\x1b[Kcd", "'\\x1B[K'"},
        {"ab\x1b[1Jcd", "'\\x1B[1J'"},
        {"ab\x1b[1;2;3Hcd", "'\\x1B[1;2;3H'"},
        {"ab\x1b"
         "7cd",
         "'\\x1B7'"},
        {"abcd\x1b[2", "'\\x1B[2'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        AnsiScreen screen(10, 2);
        EXPECT_NONFATAL_FAILURE(screen.feed(c.bytes), std::string("unknown sequence ") + c.named);
        EXPECT_EQ(screen.row(1).substr(0, 2), "ab");
    }
    // What it knows passes.
    AnsiScreen screen(10, 2);
    screen.feed("xy\x1b[H\x1b[2J\x1b[2;3Hz\x1b[Hw");
    EXPECT_EQ(screen.text(), "w\n  z\n");
}

// The terminal backend writing to a pseudo-terminal of a size the test sets, as a window that is
// resized; what the terminal shows is read back through AnsiScreen.
class TerminalOfASize : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_raw_pty(master_, terminal_));
        ASSERT_EQ(fcntl(master_, F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(pipe(in_), 0);
    }
    void TearDown() override {
        install_pc({});
        console_.reset();
        for (int fd : {master_, terminal_, in_[0], in_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void resize(int columns, int rows) {
        struct winsize size {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
        view_ = std::make_unique<AnsiScreen>(columns, rows);
    }
    void start(int columns, int rows) {
        resize(columns, rows);
        console_ = std::make_unique<TerminalConsole>(in_[0], terminal_, clock_);
        install_pc({nullptr, console_.get(), nullptr, nullptr});
    }
    // What the terminal was sent since the last call, and so shows now.
    std::string sent() {
        std::string all;
        char buf[4096];
        ssize_t n = 0;
        while ((n = read(master_, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        view_->feed(all);
        return all;
    }
    // A screen of the program's own: header, a value line and a cursor behind it.
    static void draw(const char* value) {
        clrscr();
        gotoxy(8, 4);
        cputs("Channel   voltage  hunidity sensor ");
        gotoxy(10, 6);
        cputs(value);
    }
    // The 80x25 screen as the program left it, and what a large terminal shows for it.
    static std::string expected_screen(const char* value) {
        MemoryScreen screen;
        install_pc({nullptr, &screen, nullptr, nullptr});
        draw(value);
        const std::string text = screen.text();
        return text;
    }

    int master_ = -1;
    int terminal_ = -1;
    int in_[2]{};
    MonotonicClock clock_;
    std::unique_ptr<TerminalConsole> console_;
    std::unique_ptr<AnsiScreen> view_;
};

TEST_F(TerminalOfASize, ASmallTerminalShowsOneNoticeLineRedrawnOnEveryResize) {
    struct Size {
        int columns;
        int rows;
        const char* notice;
    };
    const Size sizes[] = {
        {40, 10,
         "adda_test needs an 80x25 terminal; this one is 40x10"
         ": enlarge the window, or press ESC to end"},
        {79, 25,
         "adda_test needs an 80x25 terminal; this one is 79x25"
         ": enlarge the window, or press ESC to end"},
        {80, 24,
         "adda_test needs an 80x25 terminal; this one is 80x24"
         ": enlarge the window, or press ESC to end"},
        {20, 5,
         "adda_test needs an 80x25 terminal; this one is 20x5"
         ": enlarge the window, or press ESC to end"},
    };
    start(sizes[0].columns, sizes[0].rows);
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.notice);
        if (&size != &sizes[0]) {
            resize(size.columns, size.rows);
            console_->repaint();
        }
        draw(" 2 :  4.00000V      205 %RH ");
        console_->flush();
        static_cast<void>(sent());
        // The notice alone, from the top-left corner, wrapped where the terminal is narrow.
        std::string shown;
        for (int row = 1; row <= size.rows; ++row) {
            shown += view_->row(row);
        }
        shown.erase(shown.find_last_not_of(' ') + 1);
        EXPECT_EQ(shown, size.notice);
        // The program goes on writing; the terminal is sent nothing more.
        gotoxy(10, 6);
        cputs(" 2 :  2.50000V       38 %RH ");
        console_->flush();
        EXPECT_EQ(sent(), "");
    }
}

TEST_F(TerminalOfASize, GrownLargeEnoughItShowsTheScreenAsItStandsAndThenEachChange) {
    start(40, 10);
    draw(" 2 :  4.00000V      205 %RH ");
    console_->flush();
    static_cast<void>(sent());
    gotoxy(10, 6);
    cputs(" 2 :  2.50000V       38 %RH ");  // written while only the notice shows
    console_->flush();
    resize(80, 25);
    console_->repaint();
    static_cast<void>(sent());
    const std::string expected = expected_screen(" 2 :  2.50000V       38 %RH ");
    install_pc({nullptr, console_.get(), nullptr, nullptr});
    EXPECT_EQ(view_->text(), expected);
    EXPECT_EQ(view_->cursor_column(), 38);
    EXPECT_EQ(view_->cursor_row(), 6);
    gotoxy(10, 6);
    cputs(" 2 :  2.51953V       40 %RH ");
    console_->flush();
    EXPECT_EQ(sent(), "\x1b[6;10H 2 :  2.51953V       40 %RH ") << "each redraw, as before";
}

TEST_F(TerminalOfASize, ALargerTerminalIsSentWhatTheProgramWrites) {
    start(132, 43);
    draw("x");
    console_->flush();
    EXPECT_EQ(sent(), "\x1b[H\x1b[2J\x1b[4;8HChannel   voltage  hunidity sensor \x1b[6;10Hx");
    resize(81, 25);
    console_->repaint();
    static_cast<void>(sent());
    EXPECT_EQ(view_->row(4).substr(0, 43), "       Channel   voltage  hunidity sensor  ");
    EXPECT_EQ(view_->row(6).substr(0, 11), "         x ");
    EXPECT_EQ(view_->cursor_column(), 11);
}

TEST_F(TerminalOfASize, AtTheEndTheScreenTakesTheNoticesPlace) {
    start(40, 10);
    clrscr();
    cputs("PCI-12 bit AD/DA Test Program: Can not find card!\n\r");
    console_->finish();
    static_cast<void>(sent());
    EXPECT_EQ(view_->row(1), "PCI-12 bit AD/DA Test Program: Can not f");
    EXPECT_EQ(view_->row(2), "ind card!" + std::string(31, ' '));
    console_.reset();
    EXPECT_EQ(sent(), "") << "nothing is drawn over it afterwards";
}

}  // namespace

}  // namespace adda
