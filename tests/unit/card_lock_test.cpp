// SPDX-License-Identifier: GPL-2.0-or-later
// The card's lock: who holds it, as the kernel's table of locks says; taken at once or after a
// wait; a card held by another program ends this one with status 5 and the holder's number,
// command and user.
#include "pc/linux/card_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace adda {

namespace {

TEST(CardLock, TheHolderIsTheFlockWriterOfThatFileAlone) {
    const dev_t dev = makedev(0, 0x15);
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 111 00:15:4711 0 EOF\n"
        "2: FLOCK  ADVISORY  READ  222 00:15:4711 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 333 00:15:4711 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 444 00:15:47110 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 555 00:16:4711 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 666 00:15:4711 0 EOF\n";
    EXPECT_EQ(flock_holder(table, dev, 4711), 666);
    EXPECT_EQ(flock_holder(table, dev, 47110), 444);
    EXPECT_EQ(flock_holder(table, makedev(0, 0x16), 4711), 555);
    EXPECT_EQ(flock_holder(table, dev, 4712), std::nullopt);
    EXPECT_EQ(flock_holder("", dev, 4711), std::nullopt);
    // Major and minor numbers are hexadecimal.
    EXPECT_EQ(flock_holder("1: FLOCK  ADVISORY  WRITE 77 fd:1a:9 0 EOF\n", makedev(0xfd, 0x1a), 9),
              77);
}

unsigned sleeps = 0;
int release_at_sleep = 0;
int held_fd = -1;
int stop_at_sleep = 0;

void counting_sleep(unsigned ms) {
    EXPECT_EQ(ms, 100u);
    ++sleeps;
    if (release_at_sleep != 0 && sleeps == static_cast<unsigned>(release_at_sleep)) {
        close(held_fd);
    }
}

const CardLockCalls counted{::flock, counting_sleep, kProcLocksPath};

struct CardLockHeld : ::testing::Test {
    void SetUp() override {
        sleeps = 0;
        release_at_sleep = stop_at_sleep = 0;
        path = dir.path() + "/resource2";
        close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
        // Another open of the same file stands for another program: flock locks belong to the
        // open file, so the two exclude each other within one process too.
        held_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(flock(held_fd, LOCK_EX | LOCK_NB), 0);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    void TearDown() override {
        close(fd);
        if (release_at_sleep == 0) {
            close(held_fd);
        }
    }
    TempDir dir{"adda-lock"};
    std::string path;
    int fd = -1;
};

TEST_F(CardLockHeld, AFreeCardIsTakenAtOnceAndAHeldOneNamesItsHolder) {
    LockWait no_wait;
    LockOutcome busy = lock_card_file(fd, no_wait, counted);
    EXPECT_FALSE(busy.taken);
    EXPECT_EQ(busy.holder, getpid());
    EXPECT_EQ(sleeps, 0u) << "no wait asked for";
    EXPECT_EQ(lock_holder_of(path), getpid()) << "seen without opening the file";
    close(held_fd);
    release_at_sleep = -1;
    EXPECT_TRUE(lock_card_file(fd, no_wait, counted).taken);
    EXPECT_EQ(lock_holder_of(path), getpid());
}

TEST_F(CardLockHeld, AWaitTriesEveryTenthOfASecondUntilItsEnd) {
    LockWait wait{0.35, nullptr};
    EXPECT_FALSE(lock_card_file(fd, wait, counted).taken);
    EXPECT_EQ(sleeps, 4u) << "0, 0.1, 0.2, 0.3 and 0.4 s: five tries";
    sleeps = 0;
    release_at_sleep = 2;
    EXPECT_TRUE(lock_card_file(fd, LockWait{86400, nullptr}, counted).taken);
    EXPECT_EQ(sleeps, 2u) << "taken at the try after the holder let go";
}

TEST_F(CardLockHeld, AStopSignalEndsTheWait) {
    LockWait wait{86400, [] { return sleeps >= 3 ? SIGTERM : 0; }};
    const LockOutcome outcome = lock_card_file(fd, wait, counted);
    EXPECT_FALSE(outcome.taken);
    EXPECT_EQ(outcome.stop_signal, SIGTERM);
    EXPECT_EQ(sleeps, 3u);
}

// The holder named by its command and real user, from a stand-in for the kernel's process
// folder; what cannot be read is left out, and nothing from there can drive the terminal.
TEST(CardLock, TheHolderIsNamedWithItsCommandAndUser) {
    TempDir proc("adda-proc");
    const auto process = [&proc](pid_t pid, const char* comm, const char* status) {
        const std::string folder = proc.path() + "/" + std::to_string(pid);
        std::filesystem::create_directory(folder);
        if (comm != nullptr) {
            std::ofstream(folder + "/comm") << comm;
        }
        if (status != nullptr) {
            std::ofstream(folder + "/status") << status;
        }
    };
    const passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    const std::string root_name = root->pw_name;
    // A uid no user database here names.
    uid_t unnamed = 3999999999U;
    ASSERT_EQ(getpwuid(unnamed), nullptr);
    const std::string unnamed_status = "Name:\tx\nUid:\t" + std::to_string(unnamed) + "\t0\t0\t0\n";
    process(101, "adda_test\n", "Name:\tadda_test\nPid:\t101\nUid:\t0\t1000\t1000\t1000\n");
    process(102, "adda_test\n", unnamed_status.c_str());
    process(103, "\x1b[2Jevil\n", "Uid:\t0\t0\t0\t0\n");
    process(104, "adda_test\n", nullptr);
    process(105, nullptr, "Uid:\t0\t0\t0\t0\n");
    process(106, "", "Name:\tx\n");
    struct Case {
        pid_t pid;
        std::string text;
    };
    const Case cases[] = {
        {101, "process 101 (adda_test, user " + root_name + ")"},  // the real uid, not the others
        {102, "process 102 (adda_test, user " + std::to_string(unnamed) + ")"},
        {103, "process 103 (\\x1b[2Jevil, user " + root_name + ")"},
        {104, "process 104 (adda_test)"},
        {105, "process 105 (user " + root_name + ")"},
        {106, "process 106"},
        {107, "process 107"},  // gone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(lock_holder_text(c.pid, proc.path()), c.text);
    }
}

// text as a regular expression that matches it alone.
std::string regex_of(const std::string& text) {
    std::string regex;
    for (const char c : text) {
        if (std::string_view(".[]()*+?^$\\|{}").find(c) != std::string_view::npos) {
            regex += '\\';
        }
        regex += c;
    }
    return regex;
}

// This test process as the lock's message names it.
std::string this_process() {
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    const passwd* pw = getpwuid(getuid());
    return "process " + std::to_string(getpid()) + " (" + comm + ", user " +
           (pw != nullptr ? std::string(pw->pw_name) : std::to_string(getuid())) + ")";
}

TEST_F(CardLockHeld, ABusyCardEndsTheProgramWithStatus5AndTheHolder) {
    const std::string line = regex_of("card 0000:01:04.0 is in use by " + this_process()) + "\n";
    EXPECT_EXIT(lock_card(fd, "0000:01:04.0", counted), ::testing::ExitedWithCode(5),
                "^[^\n]*: " + line + "$");
    EXPECT_EXIT(
        {
            set_card_wait(LockWait{60, [] { return SIGINT; }});
            lock_card(fd, "0000:01:04.0", counted);
        },
        ::testing::ExitedWithCode(128 + SIGINT),
        "is in use by process [0-9]+ \\(.*, user .*\\); the wait for it was ended by signal 2\n$");
}

}  // namespace

}  // namespace adda
