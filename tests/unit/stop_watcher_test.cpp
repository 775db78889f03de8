// SPDX-License-Identifier: GPL-2.0-or-later
// The watcher that lets a plain kill end a stopped program, run on a child process that
// stands in for the program.
#include "host/stop_watcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>

namespace adda {

namespace {

void pause_ms(long ms) {
    const struct timespec pause { ms / 1000, (ms % 1000) * 1000L * 1000L };
    nanosleep(&pause, nullptr);
}

// A stand-in program, a job of its own: SIGTERM at its default and not held, it starts a
// watcher, lingers linger_ms (a program slowed down between starting its watcher and stopping
// itself), then stops. The plain SIGTERM goes to the program alone, or to its whole job (its
// process group, watcher included) as a shell's kill %1 may send it. The status returned is
// how it ended, or -1 when it is still stopped a second after the SIGTERM.
int plain_kill_of_a_program_that_stops_after(long linger_ms, bool whole_job) {
    const pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        signal(SIGTERM, SIG_DFL);
        sigset_t endings;
        sigemptyset(&endings);
        sigaddset(&endings, SIGTERM);
        sigprocmask(SIG_UNBLOCK, &endings, nullptr);
        const pid_t watcher = watch_while_stopped(endings);
        pause_ms(linger_ms);
        raise(SIGSTOP);
        end_watch(watcher);
        _exit(0);
    }
    int status = 0;
    if (program < 0 || waitpid(program, &status, WUNTRACED) != program || !WIFSTOPPED(status)) {
        return -2;
    }
    kill(whole_job ? -program : program, SIGTERM);
    for (int look = 0; look < 100; ++look) {
        if (waitpid(program, &status, WNOHANG) == program) {
            return status;
        }
        pause_ms(10);
    }
    kill(program, SIGKILL);
    waitpid(program, &status, 0);
    return -1;
}

TEST(StopWatcher, APlainKillEndsAStoppedProgramWithinASecond) {
    for (const bool whole_job : {false, true}) {
        for (const long linger_ms : {0L, 100L}) {
            SCOPED_TRACE(std::string(whole_job ? "the job" : "the program") + " killed, stopped " +
                         std::to_string(linger_ms) + " ms after the watcher starts");
            const int status = plain_kill_of_a_program_that_stops_after(linger_ms, whole_job);
            ASSERT_GE(status, 0) << (status == -1 ? "still stopped a second after SIGTERM"
                                                  : "the program did not stop");
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        }
    }
}

// Continued with no ending signal, the program goes on alone: its watcher is gone and reaped,
// so that no process of it is left behind.
TEST(StopWatcher, AContinuedProgramLeavesNoWatcherBehind) {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t program = fork();
    if (program == 0) {
        close(channel[0]);
        sigset_t endings;
        sigemptyset(&endings);
        sigaddset(&endings, SIGTERM);
        const pid_t watcher = watch_while_stopped(endings);
        raise(SIGSTOP);
        end_watch(watcher);
        // The watcher is reaped: no child of the program is left.
        const bool none_left = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        const char verdict = none_left ? 'y' : 'n';
        [[maybe_unused]] const ssize_t n = write(channel[1], &verdict, 1);
        _exit(0);
    }
    close(channel[1]);
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, WUNTRACED), program);
    ASSERT_TRUE(WIFSTOPPED(status));
    pause_ms(100);
    kill(program, SIGCONT);
    char verdict = 0;
    EXPECT_EQ(read(channel[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    close(channel[0]);
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

}  // namespace adda
