// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/monotonic_clock.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace adda {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000;

// For example, 1500000000 ns becomes 1 s and 500000000 ns.
struct timespec timespec_of_ns(std::uint64_t ns) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

int kernel_now(struct timespec* ts) {
    return clock_gettime(CLOCK_MONOTONIC, ts);
}

int kernel_poll(struct pollfd* fds, nfds_t count, const struct timespec* timeout) {
    return ppoll(fds, count, timeout, nullptr);
}

int kernel_sleep_until(const struct timespec* at) {
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, nullptr);
}

int kernel_timer_create() {
    return timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
}

int kernel_timer_arm(int fd, const struct timespec* at) {
    // The zeroed it_interval makes the timer fire once, not periodically.
    struct itimerspec value {};
    value.it_value = *at;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME, &value, nullptr);
}

// The most descriptors a wait on the timer watches, the timer among them.
constexpr std::size_t kMostPolled = 5;

}  // namespace

const ClockCalls& kernel_clock_calls() {
    static const ClockCalls calls{kernel_now,          kernel_poll,      kernel_sleep_until,
                                  kernel_timer_create, kernel_timer_arm, ::close};
    return calls;
}

// Only a reference to calls is kept, so the table must outlive the clock. Timer slack belongs to
// the calling thread, so the clock is to be made on the thread that waits, or on one that later
// starts it.
MonotonicClock::MonotonicClock(const ClockCalls& calls) : calls_(calls) {
    // The default timer slack of 50 us would be added to every wake-up; a pass has three.
    // This is the one place the program sets it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

MonotonicClock::~MonotonicClock() {
    if (timer_fd_ >= 0) {
        calls_.timer_close(timer_fd_);
    }
}

std::uint64_t MonotonicClock::now_ns() {
    struct timespec ts {};
    calls_.now(&ts);
    // The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t MonotonicClock::now_us() {
    return now_ns() / 1000;
}

int MonotonicClock::poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) {
    const auto watched = static_cast<nfds_t>(count);
    // Tested before the conversion to nanoseconds, as kNoDeadline times 1000 would wrap to some
    // other deadline.
    if (deadline_us == kNoDeadline) {
        return calls_.poll(fds, watched, nullptr);
    }
    const std::uint64_t deadline_ns = deadline_us * 1000;
    // Each round reads the clock anew, so an early wake shortens the next wait instead of
    // restarting it.
    for (bool first = true;; first = false) {
        const std::uint64_t now = now_ns();
        if (now >= deadline_ns) {
            // Only a deadline already past on entry needs this poll; in later rounds the wait
            // before has just reported nothing ready.
            if (first && count > 0) {
                const struct timespec none {};
                return calls_.poll(fds, watched, &none);  // what is ready now
            }
            return 0;
        }
        if (count == 0) {
            const struct timespec at = timespec_of_ns(deadline_ns);
            const int err = calls_.sleep_until(&at);
            if (err != 0) {
                errno = err;  // EINTR: a signal came
                return -1;
            }
            continue;
        }
        // Exactly 1 ms left still takes the short path; 1.5 ms left goes to the timer.
        if (deadline_ns - now > kShortWaitNs) {
            const int ready = poll_with_timer(deadline_ns, fds, count);
            // -2 is kept apart from ppoll's own -1, so an interrupted wait is returned while a
            // missing timer falls through to the timeout below.
            if (ready != -2) {
                if (ready != 0) {
                    return ready;
                }
                continue;
            }
        }
        // The subtraction cannot wrap, since now was found to be below the deadline above.
        const struct timespec left = timespec_of_ns(deadline_ns - now);
        const int ready = calls_.poll(fds, watched, &left);
        if (ready != 0) {
            return ready;
        }
    }
}

int MonotonicClock::poll_with_timer(std::uint64_t deadline_ns, struct pollfd* fds,
                                    std::size_t count) {
    // A failed creation is remembered, so later waits do not repeat the system call.
    if (timer_fd_ < 0 && !timer_failed_) {
        timer_fd_ = calls_.timer_create();
        timer_failed_ = timer_fd_ < 0;
    }
    std::array<struct pollfd, kMostPolled> all{};
    const struct timespec at = timespec_of_ns(deadline_ns);
    // One slot is kept for the timer: 4 descriptors fit, 5 fall back. The timer is armed last,
    // once the other conditions hold.
    if (timer_fd_ < 0 || count >= all.size() || calls_.timer_arm(timer_fd_, &at) != 0) {
        return -2;  // the wait falls back to ppoll's own timeout
    }
    std::copy(fds, fds + count, all.begin());
    // Placed after the caller's entries, so that their indexes stay the same in both arrays.
    all.at(count) = {timer_fd_, POLLIN, 0};
    const int ready = calls_.poll(all.data(), static_cast<nfds_t>(count + 1), nullptr);
    if (ready < 0) {
        return ready;
    }
    // Counted again because ready includes the timer: one input and the timer together make 2, but
    // 1 is returned; the timer alone gives 0.
    int theirs = 0;
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
        theirs += fds[i].revents != 0 ? 1 : 0;
    }
    // The timer's expiry is not read: arming it again clears it.
    return theirs;
}

}  // namespace adda
