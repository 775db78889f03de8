// SPDX-License-Identifier: GPL-2.0-or-later
// The card's lock: who holds it, as the kernel's table of locks says; taken at once or after a
// wait; a card held by another program ends this one with status 5 and the holder's number.
#include "pc/linux/card_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <string>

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

TEST_F(CardLockHeld, ABusyCardEndsTheProgramWithStatus5AndTheHolder) {
    const std::string line =
        "card 0000:01:04.0 is in use by process " + std::to_string(getpid()) + "\n";
    EXPECT_EXIT(lock_card(fd, "0000:01:04.0", counted), ::testing::ExitedWithCode(5),
                "^[^\n]*: " + line + "$");
    EXPECT_EXIT(
        {
            set_card_wait(LockWait{60, [] { return SIGINT; }});
            lock_card(fd, "0000:01:04.0", counted);
        },
        ::testing::ExitedWithCode(5),
        "is in use by process [0-9]+; the wait for it was ended by SIGINT\n$");
}

}  // namespace

}  // namespace adda
