// SPDX-License-Identifier: GPL-2.0-or-later
// Writing whole data to a descriptor: a reader that stalls behind a non-blocking pipe, and one
// that left.
#include "host/write_fully.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace adda {

namespace {

// A non-blocking pipe, full up, whose reader takes everything only after a pause: what a
// program's stdout is behind a stalled reader that set O_NONBLOCK on it.
TEST(WriteFully, WaitsForAStalledReaderOfANonBlockingPipeAndLosesNothing) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string chunk(512, 'f');
    for (;;) {
        const ssize_t n = write(ends[1], chunk.data(), chunk.size());
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string data;
    for (int i = 0; i < 2000; ++i) {
        data += "line " + std::to_string(i) + "\n";
    }
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buffer[4096];
        ssize_t n = 0;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const int err = write_fully(ends[1], data);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(got.size(), filled + data.size());
    EXPECT_EQ(got.substr(filled), data);
}

TEST(WriteFully, AReaderThatLeftIsEpipeNotASignal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    EXPECT_EQ(write_fully(ends[1], "a line\n"), EPIPE);
    close(ends[1]);
}

}  // namespace

}  // namespace adda
