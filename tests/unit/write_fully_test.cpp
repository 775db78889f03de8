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

#include "tests/support/recording_host_calls.h"
#include "tests/support/temp_dir.h"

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

// A write that a signal cuts short is made again, and one that takes part of the data goes on
// with the rest: all of it reaches the file, in order.
TEST(WriteFully, AnInterruptedOrShortWriteGoesOnUntilAllIsWritten) {
    const std::string data = "first line\nsecond line\nthird\n";
    const struct {
        int interrupted;  // the write cut short by a signal; 0: none
        std::size_t most_per_write;
    } cases[] = {{1, data.size()}, {2, 5}, {0, 1}, {0, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interrupted) + " " + std::to_string(c.most_per_write));
        TempDir dir("adda-write");
        const std::string path = dir.path() + "/out";
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::size_t written = 0;
        {
            RecordingHostCalls host;
            host.most_per_write = c.most_per_write;
            if (c.interrupted != 0) {
                host.fail("write", EINTR, c.interrupted);
            }
            EXPECT_EQ(write_fully(fd, data, written), 0);
        }
        close(fd);
        EXPECT_EQ(written, data.size());
        std::string got(data.size() + 1, '\0');
        const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        got.resize(static_cast<std::size_t>(read(in, got.data(), got.size())));
        close(in);
        EXPECT_EQ(got, data);
    }
}

// A disk that is full: the write's errno, and how much went in before it.
TEST(WriteFully, AFullDiskIsItsErrnoWithWhatWentInBefore) {
    TempDir dir("adda-write");
    const int fd = open((dir.path() + "/out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    RecordingHostCalls host;
    host.most_per_write = 4;
    host.fail("write", ENOSPC, 3);
    std::size_t written = 0;
    EXPECT_EQ(write_fully(fd, "0123456789abcdef", written), ENOSPC);
    EXPECT_EQ(written, 8u);
    close(fd);
}

}  // namespace

}  // namespace adda
