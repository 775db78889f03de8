// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock's waits: never before the deadline, and on an absolute timer of its own.
#include "host/monotonic_clock.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace adda {

namespace {

std::set<int> timer_descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (const struct dirent* entry = readdir(dir)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[timerfd]") {
            fds.insert(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

std::string fdinfo(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(MonotonicClock, AWaitWithNothingReadyEndsAtTheDeadlineNotBefore) {
    MonotonicClock clock;
    const std::uint64_t deadline = clock.now_us() + 20000;
    EXPECT_EQ(clock.poll_until(deadline, nullptr, 0), 0);
    EXPECT_GE(clock.now_us(), deadline);
    const std::uint64_t past = clock.now_us();
    EXPECT_EQ(clock.poll_until(past - 1, nullptr, 0), 0) << "a deadline already past";
}

TEST(MonotonicClock, ADescriptorReadyBeforeTheDeadlineEndsTheWait) {
    MonotonicClock clock;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "k", 1), 1);
    struct pollfd fd {
        p[0], POLLIN, 0
    };
    const std::uint64_t start = clock.now_us();
    EXPECT_EQ(clock.poll_until(start + 10000000, &fd, 1), 1);
    EXPECT_NE(fd.revents & POLLIN, 0);
    EXPECT_LT(clock.now_us(), start + 10000000) << "before the deadline";
    close(p[0]);
    close(p[1]);
}

// The deadline is an absolute time on CLOCK_MONOTONIC, set on the clock's own timerfd, so that
// the time spent before a wait is never added to it. A relative timeout instead would pass
// every other test here, so this one looks at the timer itself.
TEST(MonotonicClock, WaitsOnAnAbsoluteTimerOfItsOwn) {
    const std::set<int> before = timer_descriptors();
    MonotonicClock clock;
    std::set<int> own = timer_descriptors();
    for (int fd : before) {
        own.erase(fd);
    }
    ASSERT_EQ(own.size(), 1u) << "the clock holds one timerfd";
    const int timer = *own.begin();
    EXPECT_NE(fdinfo(timer).find("clockid: 1"), std::string::npos) << "CLOCK_MONOTONIC";

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "k", 1), 1);
    struct pollfd fd {
        p[0], POLLIN, 0
    };
    const std::uint64_t deadline = clock.now_us() + 30000000;
    ASSERT_EQ(clock.poll_until(deadline, &fd, 1), 1);
    const std::string info = fdinfo(timer);
    EXPECT_NE(info.find("settime flags: 01"), std::string::npos) << info;
    // it_value: the time left to the deadline, which is 30 s away.
    const auto at = info.find("it_value: (");
    ASSERT_NE(at, std::string::npos) << info;
    const long seconds_left = std::stol(info.substr(at + 11));
    EXPECT_GE(seconds_left, 28) << info;
    EXPECT_LE(seconds_left, 30) << info;
    close(p[0]);
    close(p[1]);
}

}  // namespace

}  // namespace adda
