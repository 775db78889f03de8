// SPDX-License-Identifier: GPL-2.0-or-later
// The card's lock: whether it is held, as the kernel's table of locks says, and who holds it, as
// the processes' descriptors say; taken at once or after a wait; a card held by another program
// ends this one with status 5 and the holder's number, command and user.
#include "pc/linux/card_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_calls.h"
#include "tests/support/run_failure_exit.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

TEST(CardLock, TheLocksOnTheFileAreItsFlocksSharedOrExclusive) {
    const dev_t dev = makedev(0, 0x15);
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 111 00:15:4711 0 EOF\n"
        "2: FLOCK  ADVISORY  READ  222 00:15:4711 0 EOF\n"
        "3: -> FLOCK  ADVISORY  WRITE 333 00:15:4711 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 444 00:15:47110 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 555 00:16:4711 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 0 00:15:4711 0 EOF\n"
        "7: OFDLCK ADVISORY  WRITE -1 00:15:4712 0 EOF\n";
    struct Case {
        const char* what;
        std::string table;
        dev_t dev;
        ino_t inode;
        bool held;
        std::vector<long long> pids;
    };
    const Case cases[] = {
        {"a shared flock and one whose taker this namespace cannot see",
         table,
         dev,
         4711,
         true,
         {222, 0}},
        {"the inode is the whole number", table, dev, 47110, true, {444}},
        {"the device's minor is its own", table, makedev(0, 0x16), 4711, true, {555}},
        {"no flock on it: a POSIX or OFD lock is not one", table, dev, 4712, false, {}},
        {"a waiter holds nothing",
         "3: -> FLOCK  ADVISORY  WRITE 333 00:15:9 0 EOF\n",
         dev,
         9,
         false,
         {}},
        {"nothing", "", dev, 4711, false, {}},
        {"major and minor are hexadecimal",
         "1: FLOCK  ADVISORY  WRITE 77 fd:1a:9 0 EOF\n",
         makedev(0xfd, 0x1a),
         9,
         true,
         {77}},
        {"an fdinfo file's lock line",
         "pos:\t0\nflags:\t02100000\nmnt_id:\t25\nino:\t9\n"
         "lock:\t1: FLOCK  ADVISORY  WRITE 88 00:15:9 0 EOF\n",
         dev,
         9,
         true,
         {88}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlockEntries entries = flocks_on(c.table, c.dev, c.inode);
        EXPECT_EQ(entries.held, c.held);
        EXPECT_EQ(entries.pids, c.pids);
    }
}

// A stand-in for /proc: the kernel's table of locks, and each process's fdinfo files.
struct FakeProc {
    TempDir dir{"adda-proc"};
    void locks(const std::string& table) const { std::ofstream(dir.path() + "/locks") << table; }
    // A process whose descriptor fd is the file (dev 00:15, inode 4711), locked as lock_line
    // says ("" for none).
    void process(int pid, int fd, const std::string& lock_line) const {
        const std::string fdinfo = dir.path() + "/" + std::to_string(pid) + "/fdinfo";
        std::filesystem::create_directories(fdinfo);
        std::ofstream(fdinfo + "/0") << "pos:\t0\nflags:\t02\nmnt_id:\t20\nino:\t3\n";
        std::ofstream(fdinfo + "/" + std::to_string(fd))
            << "pos:\t0\nflags:\t0100000\nmnt_id:\t25\nino:\t4711\n"
            << (lock_line.empty() ? "" : "lock:\t" + lock_line + "\n");
    }
    // A process that is there, but whose descriptors cannot be looked at.
    void hidden(int pid) const {
        std::filesystem::create_directories(dir.path() + "/" + std::to_string(pid));
        std::ofstream(dir.path() + "/" + std::to_string(pid) + "/fdinfo") << "";
    }
};

// The holder is the process whose descriptor carries the lock now, whatever the kernel's table
// recorded: a shared lock, a taker in another PID namespace, a lock inherited by a child after
// its parent went, a number since reused; and plainly nobody when no process can be named.
TEST(CardLock, TheHolderIsTheProcessWhoseDescriptorCarriesTheLock) {
    const dev_t dev = makedev(0, 0x15);
    const std::string exclusive_100 = "1: FLOCK  ADVISORY  WRITE 100 00:15:4711 0 EOF";
    struct Case {
        const char* what;
        std::string table;
        std::function<void(const FakeProc&)> processes;
        bool held;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {
        {"the taker holds it", exclusive_100,
         [&](const FakeProc& p) {
             p.process(100, 5, exclusive_100);
             p.process(90, 5, "");
         },
         true, 100},
        {"a shared lock", "1: FLOCK  ADVISORY  READ  100 00:15:4711 0 EOF",
         [](const FakeProc& p) {
             p.process(100, 7, "1: FLOCK  ADVISORY  READ  100 00:15:4711 0 EOF");
         },
         true, 100},
        {"inherited by a child, the taker gone", exclusive_100,
         [&](const FakeProc& p) { p.process(150, 3, exclusive_100); }, true, 150},
        {"inherited by a child, the taker's number now another process's", exclusive_100,
         [&](const FakeProc& p) {
             p.process(100, 3, "");
             p.process(150, 3, exclusive_100);
         },
         true, 150},
        {"the taker and its child both hold it: the taker", exclusive_100,
         [&](const FakeProc& p) {
             p.process(150, 3, exclusive_100);
             p.process(100, 3, exclusive_100);
         },
         true, 100},
        {"taken in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 00:15:4711 0 EOF",
         [](const FakeProc& p) {
             p.process(42, 4, "1: FLOCK  ADVISORY  WRITE 0 00:15:4711 0 EOF");
         },
         true, 42},
        {"no process here carries it", "1: FLOCK  ADVISORY  WRITE 0 00:15:4711 0 EOF",
         [](const FakeProc& p) { p.process(42, 4, ""); }, true, std::nullopt},
        {"the taker is there, its descriptors hidden", exclusive_100,
         [](const FakeProc& p) { p.hidden(100); }, true, 100},
        {"a hidden process that did not take it is not named", exclusive_100,
         [](const FakeProc& p) { p.hidden(200); }, true, std::nullopt},
        {"the lock is on another file", "1: FLOCK  ADVISORY  WRITE 100 00:15:4712 0 EOF",
         [&](const FakeProc& p) {
             p.process(100, 5, "1: FLOCK  ADVISORY  WRITE 100 00:15:4712 0 EOF");
         },
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FakeProc proc;
        proc.locks(c.table + "\n");
        c.processes(proc);
        const LockHolder holder = lock_holder(proc.dir.path(), dev, 4711);
        EXPECT_EQ(holder.held, c.held);
        EXPECT_EQ(holder.pid, c.pid);
    }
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

// The host's own calls, with the sleep between tries counted.
const HostCalls counted = [] {
    HostCalls calls = system_host_calls();
    calls.sleep_ms = counting_sleep;
    return calls;
}();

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
    EXPECT_EQ(lock_holder_of(path).pid, getpid()) << "seen without opening the file";
    close(held_fd);
    release_at_sleep = -1;
    EXPECT_TRUE(lock_card_file(fd, no_wait, counted).taken);
    EXPECT_EQ(lock_holder_of(path).pid, getpid());
}

// On the real /proc: a child that inherited the descriptor holds the lock after the process
// that took it let go of its own, and is named, not the taker the kernel's table records.
TEST_F(CardLockHeld, ALockInheritedByAChildIsNamedAfterTheChild) {
    int gate[2] = {-1, -1};
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(gate[1]);
        char byte = 0;
        _exit(read(gate[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(gate[0]);
    close(held_fd);
    release_at_sleep = -1;
    const LockHolder holder = lock_holder_of(path);
    const LockOutcome busy = lock_card_file(fd, LockWait{}, counted);
    close(gate[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.pid, child);
    EXPECT_FALSE(busy.taken);
    EXPECT_EQ(busy.holder, child);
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
    EXPECT_EXIT(exit_on_run_failure([&] { lock_card(fd, "0000:01:04.0", counted); }),
                ::testing::ExitedWithCode(5), "^[^\n]*: " + line + "$");
    EXPECT_EXIT(
        exit_on_run_failure([&] {
            set_card_wait(LockWait{60, [] { return SIGINT; }});
            lock_card(fd, "0000:01:04.0", counted);
        }),
        ::testing::ExitedWithCode(5),
        "is in use by process [0-9]+ \\(.*, user .*\\); the wait for it was ended by SIGINT\n$");
}

}  // namespace

}  // namespace adda
