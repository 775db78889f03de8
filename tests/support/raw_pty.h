// SPDX-License-Identifier: GPL-2.0-or-later
// A pseudo-terminal pair for tests that stand in for a user at a terminal: the near side is
// where the test types and reads, the far side is the program's terminal, in raw mode.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace adda {

// Call it through ASSERT_NO_FATAL_FAILURE: a failed step ends the test.
inline void open_raw_pty(int& near_side, int& far_side) {
    near_side = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(near_side, 0);
    ASSERT_EQ(grantpt(near_side), 0);
    ASSERT_EQ(unlockpt(near_side), 0);
    far_side = open(ptsname(near_side), O_RDWR | O_NOCTTY);
    ASSERT_GE(far_side, 0);
    struct termios raw {};
    ASSERT_EQ(tcgetattr(far_side, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(far_side, TCSANOW, &raw), 0);
}

}  // namespace adda
