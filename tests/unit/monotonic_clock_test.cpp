// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock's waits: never ending before the deadline nor later than it (a long wait on
// the timer armed to it), and ended at once by a descriptor that becomes ready. Against a stand-in
// kernel (which sees every call the clock makes) and against the real one.
#include "host/monotonic_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace adda {

namespace {

constexpr std::uint64_t kMs = 1000000;  // in ns

// The kernel as the clock sees it: a time that moves only when a call sleeps, each call
// noted. A sleep ends at the time it was asked for, less early_ns for the first early_wakes
// of them; a descriptor becomes ready at ready_at_ns (0: never); signal_at_ns ends the
// sleep under way then with EINTR (0: never).
struct StandInKernel {
    std::uint64_t now_ns = 1000 * kMs + 400;  // not on a whole microsecond
    std::uint64_t early_ns = 0;
    int early_wakes = 0;
    std::uint64_t ready_at_ns = 0;
    std::uint64_t signal_at_ns = 0;
    // The one timer the clock may make: its descriptor, whether making it fails, and the
    // time it is armed to (0: not armed).
    int timer_fd = 99;
    bool refuse_timer = false;
    std::uint64_t timer_at_ns = 0;
    struct Call {
        std::string what;      // "poll", "sleep_until", "timer_create", "timer_arm", "close"
        nfds_t count = 0;      // descriptors watched (poll)
        short events = 0;      // the events asked of the first one
        bool timeout = false;  // poll: whether it had a timeout at all
        std::uint64_t ns = 0;  // poll: the relative timeout; sleep_until, timer_arm: the
                               // absolute time
    };
    std::vector<Call> calls;

    // Moves the time on to end_ns, or less: to what ends the sleep first. Returns what ended
    // it: 0 the time, 1 the descriptor, -1 a signal.
    int sleep_to(std::uint64_t end_ns, bool watched) {
        if (early_wakes > 0 && end_ns >= now_ns + early_ns) {
            --early_wakes;
            end_ns -= early_ns;
        }
        if (signal_at_ns != 0 && signal_at_ns >= now_ns && signal_at_ns < end_ns) {
            now_ns = signal_at_ns;
            signal_at_ns = 0;
            return -1;
        }
        if (watched && ready_at_ns != 0 && ready_at_ns <= end_ns) {
            now_ns = std::max(now_ns, ready_at_ns);
            return 1;
        }
        now_ns = std::max(now_ns, end_ns);
        return 0;
    }
};

StandInKernel* kernel = nullptr;

std::uint64_t ns_of(const struct timespec& ts) {
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 * kMs +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

const ClockCalls stand_in_calls{
    [](struct timespec* ts) {
        ts->tv_sec = static_cast<time_t>(kernel->now_ns / (1000 * kMs));
        ts->tv_nsec = static_cast<long>(kernel->now_ns % (1000 * kMs));
        return 0;
    },
    [](struct pollfd* fds, nfds_t count, const struct timespec* timeout) {
        kernel->calls.push_back({"poll", count, count > 0 ? fds[0].events : short{0},
                                 timeout != nullptr, timeout != nullptr ? ns_of(*timeout) : 0});
        std::uint64_t end = timeout != nullptr ? kernel->now_ns + ns_of(*timeout) : UINT64_MAX;
        const bool timed = count > 0 && fds[count - 1].fd == kernel->timer_fd;
        if (timed && kernel->timer_at_ns != 0) {
            end = std::min(end, std::max(kernel->now_ns, kernel->timer_at_ns));
        }
        const nfds_t keys = timed ? count - 1 : count;
        // The timer fires at its time exactly: no early wake.
        const int early_wakes = kernel->early_wakes;
        if (timed) {
            kernel->early_wakes = 0;
        }
        const int ended = kernel->sleep_to(end, keys > 0);
        if (timed) {
            kernel->early_wakes = early_wakes;
        }
        int ready = ended == 1 ? 1 : 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = ended == 1 && i == 0 ? POLLIN : 0;
        }
        if (timed && ended >= 0 && kernel->timer_at_ns != 0 &&
            kernel->now_ns >= kernel->timer_at_ns) {
            fds[count - 1].revents = POLLIN;
            ++ready;
        }
        if (ended < 0) {
            errno = EINTR;
            return -1;
        }
        return ready;
    },
    [](const struct timespec* at) {
        kernel->calls.push_back({"sleep_until", 0, 0, false, ns_of(*at)});
        return kernel->sleep_to(ns_of(*at), false) < 0 ? EINTR : 0;
    },
    [] {
        kernel->calls.push_back({"timer_create", 0, 0, false, 0});
        if (kernel->refuse_timer) {
            errno = EMFILE;
            return -1;
        }
        return kernel->timer_fd;
    },
    [](int fd, const struct timespec* at) {
        kernel->calls.push_back({"timer_arm", 0, 0, false, ns_of(*at)});
        EXPECT_EQ(fd, kernel->timer_fd);
        kernel->timer_at_ns = ns_of(*at);
        return 0;
    },
    [](int fd) {
        // The fixture's own clock closes its timer after the test, with no kernel to note it.
        if (kernel != nullptr) {
            kernel->calls.push_back({"close", 0, 0, false, static_cast<std::uint64_t>(fd)});
        }
        return 0;
    },
};

class ClockOnAStandInKernel : public ::testing::Test {
  protected:
    void SetUp() override { kernel = &kernel_; }
    void TearDown() override { kernel = nullptr; }
    // The clock's wait until deadline_us, on count (0 or 1) descriptors.
    int wait_until(std::uint64_t deadline_us, std::size_t count) {
        fd_.revents = 0;
        return clock_.poll_until(deadline_us, count > 0 ? &fd_ : nullptr, count);
    }
    StandInKernel kernel_;
    MonotonicClock clock_{stand_in_calls};
    struct pollfd fd_ {
        7, POLLIN, 0
    };
};

TEST_F(ClockOnAStandInKernel, EachWaitEndsAtTheDeadlineInTheFewestCalls) {
    using Call = StandInKernel::Call;
    struct Case {
        const char* what;
        std::size_t count;
        std::uint64_t wait_us;
        std::uint64_t spent_before_ns;  // between the deadline's reading and the wait
        std::vector<Call> calls;
    };
    // Deadlines 1 ms and 100 ms after a time 400 ns past a whole microsecond: 1001 and 1100 ms.
    const Case cases[] = {
        {"a long wait with the keyboard watched: the timer armed to the deadline as an absolute "
         "time, and one ppoll of both with no timeout",
         1,
         100000,
         0,
         {{"timer_create", 0, 0, false, 0},
          {"timer_arm", 0, 0, false, 1100 * kMs},
          {"poll", 2, POLLIN, false, 0}}},
        {"the time spent before a long wait is not added to it",
         1,
         100000,
         30000,
         {{"timer_create", 0, 0, false, 0},
          {"timer_arm", 0, 0, false, 1100 * kMs},
          {"poll", 2, POLLIN, false, 0}}},
        {"a short wait with the keyboard watched: ppoll for the time left to the deadline",
         1,
         1000,
         0,
         {{"poll", 1, POLLIN, true, kMs - 400}}},
        {"the time spent before a short wait is not added to it",
         1,
         1000,
         30000,
         {{"poll", 1, POLLIN, true, kMs - 400 - 30000}}},
        {"with nothing to watch: a sleep to the deadline as an absolute time",
         0,
         100000,
         30000,
         {{"sleep_until", 0, 0, false, 1100 * kMs}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_ = StandInKernel();
        MonotonicClock clock(stand_in_calls);
        const std::uint64_t deadline = clock.now_us() + c.wait_us;
        kernel_.now_ns += c.spent_before_ns;
        fd_.revents = 0;
        EXPECT_EQ(clock.poll_until(deadline, &fd_, c.count), 0);
        ASSERT_EQ(kernel_.calls.size(), c.calls.size());
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(kernel_.calls[i].what, c.calls[i].what) << i;
            EXPECT_EQ(kernel_.calls[i].count, c.calls[i].count) << i;
            EXPECT_EQ(kernel_.calls[i].events, c.calls[i].events) << i;
            EXPECT_EQ(kernel_.calls[i].timeout, c.calls[i].timeout) << i;
            EXPECT_EQ(kernel_.calls[i].ns, c.calls[i].ns) << i;
        }
        EXPECT_EQ(fd_.revents, 0) << "the timer's firing is no key";
        EXPECT_EQ(kernel_.now_ns, deadline * 1000) << "at the deadline: not before, not after";
    }
}

TEST_F(ClockOnAStandInKernel, TheTimerIsMadeOnceClosedWithTheClockAndItsRefusalFallsBack) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no timer to be had" : "the timer");
        kernel_ = StandInKernel();
        kernel_.refuse_timer = refused;
        {
            MonotonicClock clock(stand_in_calls);
            for (int wait = 0; wait < 3; ++wait) {
                const std::uint64_t deadline = clock.now_us() + 100000;
                fd_.revents = 0;
                EXPECT_EQ(clock.poll_until(deadline, &fd_, 1), 0);
                EXPECT_EQ(kernel_.now_ns, deadline * 1000);
                EXPECT_EQ(kernel_.calls.back().what, "poll");
                EXPECT_EQ(kernel_.calls.back().timeout, refused) << "ppoll's own timeout";
            }
        }
        const auto made =
            std::count_if(kernel_.calls.begin(), kernel_.calls.end(),
                          [](const StandInKernel::Call& c) { return c.what == "timer_create"; });
        EXPECT_EQ(made, 1) << "one try, at the first long wait";
        const bool closed = kernel_.calls.back().what == "close" &&
                            kernel_.calls.back().ns == static_cast<std::uint64_t>(99);
        EXPECT_EQ(closed, !refused);
    }
}

TEST_F(ClockOnAStandInKernel, AWakeBeforeTheDeadlineSleepsAgainForWhatIsLeft) {
    struct Case {
        const char* what;
        std::size_t count;
        std::uint64_t early_ns;
        int early_wakes;
    };
    const Case cases[] = {
        {"ppoll back 300 us early", 1, 300000, 1},
        {"ppoll back 1 ns early", 1, 1, 1},
        {"ppoll back early twice, the second time at once", 1, 300000, 2},
        {"a sleep back 300 us early", 0, 300000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kernel_ = StandInKernel();
        kernel_.early_ns = c.early_ns;
        kernel_.early_wakes = c.early_wakes;
        // The bit-7 hold: 1 ms.
        const std::uint64_t deadline = clock_.now_us() + 1000;
        EXPECT_EQ(wait_until(deadline, c.count), 0);
        EXPECT_GE(kernel_.now_ns, deadline * 1000) << "an early wake must not end the wait";
        ASSERT_EQ(kernel_.calls.size(), static_cast<std::size_t>(c.early_wakes) + 1);
        if (c.count > 0) {
            EXPECT_EQ(kernel_.calls.back().ns, c.early_ns) << "the second sleep: what was left";
        } else {
            EXPECT_EQ(kernel_.calls.back().ns, deadline * 1000) << "to the same deadline";
        }
    }
}

TEST_F(ClockOnAStandInKernel, AKeyEndsTheWaitAtOnce) {
    const std::uint64_t start = kernel_.now_ns;
    kernel_.ready_at_ns = start + 40 * kMs;
    const std::uint64_t deadline = clock_.now_us() + 100000;
    EXPECT_EQ(wait_until(deadline, 1), 1);
    EXPECT_EQ(fd_.revents, POLLIN);
    EXPECT_EQ(kernel_.now_ns, start + 40 * kMs) << "ended as the key came, not at the deadline";
    ASSERT_EQ(kernel_.calls.back().what, "poll");
    EXPECT_EQ(kernel_.calls.back().count, 2u) << "the descriptor was watched, with the timer";
}

TEST_F(ClockOnAStandInKernel, ASignalEndsTheWaitWithEintr) {
    for (const std::size_t count : {0u, 1u}) {
        SCOPED_TRACE(count == 0 ? "a sleep" : "a ppoll");
        kernel_ = StandInKernel();
        const std::uint64_t signal = kernel_.now_ns + 10 * kMs;
        kernel_.signal_at_ns = signal;
        errno = 0;
        EXPECT_EQ(wait_until(clock_.now_us() + 100000, count), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(kernel_.calls.back().what, count == 0 ? "sleep_until" : "poll");
        EXPECT_EQ(kernel_.now_ns, signal) << "ended as the signal came";
    }
}

TEST_F(ClockOnAStandInKernel, ADeadlinePastAsksWhatIsReadyNowAndNoDeadlineWaitsForInput) {
    const std::uint64_t now = clock_.now_us();
    EXPECT_EQ(wait_until(now, 0), 0);
    EXPECT_TRUE(kernel_.calls.empty()) << "nothing to ask and no time to wait: no call";

    EXPECT_EQ(wait_until(now - 1, 1), 0);
    ASSERT_EQ(kernel_.calls.size(), 1u);
    EXPECT_EQ(kernel_.calls[0].what, "poll");
    EXPECT_TRUE(kernel_.calls[0].timeout);
    EXPECT_EQ(kernel_.calls[0].ns, 0u) << "a zero timeout: what is ready now";

    kernel_.ready_at_ns = kernel_.now_ns + 5000 * kMs;
    EXPECT_EQ(wait_until(PollClock::kNoDeadline, 1), 1);
    ASSERT_EQ(kernel_.calls.size(), 2u);
    EXPECT_FALSE(kernel_.calls[1].timeout) << "no deadline: no timeout";
}

TEST(MonotonicClock, AWaitWithNothingReadyEndsAtTheDeadlineNotBefore) {
    MonotonicClock clock;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    for (const std::size_t count : {0u, 1u}) {
        SCOPED_TRACE(count == 0 ? "nothing watched" : "a silent pipe watched");
        struct pollfd fd {
            p[0], POLLIN, 0
        };
        const std::uint64_t deadline = clock.now_us() + 20000;
        EXPECT_EQ(clock.poll_until(deadline, &fd, count), 0);
        EXPECT_GE(clock.now_us(), deadline);
        const std::uint64_t past = clock.now_us();
        EXPECT_EQ(clock.poll_until(past - 1, &fd, count), 0) << "a deadline already past";
    }
    close(p[0]);
    close(p[1]);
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

TEST(MonotonicClock, AByteArrivingDuringTheWaitEndsIt) {
    MonotonicClock clock;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd fd {
        p[0], POLLIN, 0
    };
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(write(p[1], "k", 1), 1);
    });
    // A deadline 10 s away: only the byte can end the wait before it.
    const std::uint64_t deadline = clock.now_us() + 10000000;
    EXPECT_EQ(clock.poll_until(deadline, &fd, 1), 1);
    EXPECT_NE(fd.revents & POLLIN, 0);
    EXPECT_LT(clock.now_us(), deadline);
    typist.join();
    close(p[0]);
    close(p[1]);
}

}  // namespace

}  // namespace adda
