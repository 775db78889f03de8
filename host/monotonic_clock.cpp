// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/monotonic_clock.h"

#include <sys/prctl.h>

#include <cerrno>

namespace adda {

namespace {

// Turns a microsecond deadline into kernel waits, counted in nanoseconds throughout. The wait loop
// reads the clock, then sleeps to the deadline as an absolute time or polls for what is left of
// it, and reads the clock again before it reports the deadline as reached. Time and waits go
// through a table of calls that is held by reference, so the table must outlive the clock.
constexpr std::uint64_t kNsPerSecond = 1000000000;

// Splits ns so that tv_nsec stays below one second, as the kernel requires: 1500000000 becomes 1 s
// and 500000000 ns.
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

}  // namespace

const ClockCalls& kernel_clock_calls() {
    static const ClockCalls calls{kernel_now, kernel_poll, kernel_sleep_until};
    return calls;
}

MonotonicClock::MonotonicClock(const ClockCalls& calls) : calls_(calls) {
    // The default timer slack of 50 us would be added to every wake-up; a pass has three.
    // This is the one place the program sets it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

std::uint64_t MonotonicClock::now_ns() {
    struct timespec ts {};
    calls_.now(&ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t MonotonicClock::now_us() {
    return now_ns() / 1000;
}

int MonotonicClock::poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) {
    const auto watched = static_cast<nfds_t>(count);
    // Handled before the multiplication below, which would wrap UINT64_MAX to a wrong deadline.
    if (deadline_us == kNoDeadline) {
        return calls_.poll(fds, watched, nullptr);
    }
    const std::uint64_t deadline_ns = deadline_us * 1000;
    for (bool first = true;; first = false) {
        const std::uint64_t now = now_ns();
        if (now >= deadline_ns) {
            // Only the first turn polls here: on a later one a poll has already found nothing
            // ready, so 0 is the answer.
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
        const struct timespec left = timespec_of_ns(deadline_ns - now);
        const int ready = calls_.poll(fds, watched, &left);
        if (ready != 0) {
            return ready;
        }
    }
}

}  // namespace adda
