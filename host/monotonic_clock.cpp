// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/monotonic_clock.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace adda {

namespace {

struct timespec timespec_of_us(std::uint64_t us) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
    return ts;
}

}  // namespace

MonotonicClock::MonotonicClock()
    : timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    // The default timer slack of 50 us would be added to every wake-up; a pass has three.
    // This is the one place the program sets it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

MonotonicClock::~MonotonicClock() {
    if (timer_fd_ >= 0) {
        close(timer_fd_);
    }
}

std::uint64_t MonotonicClock::now_us() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

int MonotonicClock::poll_until(std::uint64_t deadline_us, struct pollfd* fds, std::size_t count) {
    // The caller's descriptors and, last, the timer.
    std::array<struct pollfd, 8> all{};
    if (count >= all.size()) {
        errno = EINVAL;
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        all[i] = fds[i];
        all[i].revents = 0;
    }
    std::size_t watched = count;
    struct timespec timeout {};
    const struct timespec* limit = nullptr;
    if (deadline_us != kNoDeadline) {
        const std::uint64_t now = now_us();
        if (deadline_us <= now) {
            limit = &timeout;  // what is ready now
        } else if (timer_fd_ >= 0) {
            struct itimerspec at {};
            at.it_value = timespec_of_us(deadline_us);
            timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr);
            all[watched].fd = timer_fd_;
            all[watched].events = POLLIN;
            ++watched;
        } else {
            timeout = timespec_of_us(deadline_us - now);
            limit = &timeout;
        }
    }
    const int ready = ppoll(all.data(), static_cast<nfds_t>(watched), limit, nullptr);
    if (ready < 0) {
        return -1;
    }
    int ours = 0;
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
        ours += fds[i].revents != 0 ? 1 : 0;
    }
    if (watched > count && all[count].revents != 0) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] const ssize_t n = ::read(timer_fd_, &expirations, sizeof expirations);
    }
    return ours;
}

}  // namespace adda
