// SPDX-License-Identifier: GPL-2.0-or-later
// The program's start as its users feel it, side by side with lspci -n on the same machine:
// the time from the start to the end where no card is found, the memory resident there, and
// the memory resident at the menu (the simulator's, on a pseudo-terminal).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_figures.h"

namespace {

// The environment without a results store configured: the start that every user has.
std::vector<char*> plain_environment() {
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ADDA_TEST_", 10) != 0 && std::strncmp(*e, "LD_", 3) != 0) {
            env.push_back(*e);
        }
    }
    static char config[] = "ADDA_TEST_CONFIG=/nonexistent/store.conf";
    env.push_back(config);
    env.push_back(nullptr);
    return env;
}

std::vector<char*> arguments(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

double now_ms() {
    return adda::cpu_time_ms(CLOCK_MONOTONIC);
}

// Milliseconds from the spawn of args, its output to /dev/null, to its end; NaN when it
// cannot be started.
double start_to_end_ms(const std::vector<std::string>& args) {
    std::vector<char*> argv = arguments(args);
    std::vector<char*> env = plain_environment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const double start = now_ms();
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return std::nan("");
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return now_ms() - start;
}

// A line of /proc/PID/status ("VmRSS") in kB, or -1.
long status_kb(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(std::string(key) + ":", 0) == 0) {
            return std::atol(line.c_str() + std::strlen(key) + 1);
        }
    }
    return -1;
}

// The memory resident in args's process at its end (its exit seen through ptrace, before its
// memory is let go), in kB; -1 when it cannot be watched.
long resident_at_end_kb(const std::vector<std::string>& args) {
    std::vector<char*> argv = arguments(args);
    std::vector<char*> env = plain_environment();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvpe(argv[0], argv.data(), env.data());
        _exit(127);
    }
    long resident = -1;
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int deliver = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            resident = status_kb(pid, "VmRSS");
        } else if (WSTOPSIG(status) == SIGTRAP && resident < 0) {
            // Stopped at its exec: its exit is to be seen.
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
        } else {
            deliver = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, deliver);
    }
    return resident;
}

// The memory resident in the simulator at its menu, on a pseudo-terminal, in kB; -1 when the
// menu did not come.
long resident_at_menu_kb(const std::string& sim) {
    const int near_side = posix_openpt(O_RDWR | O_NOCTTY);
    if (near_side < 0 || grantpt(near_side) != 0 || unlockpt(near_side) != 0) {
        return -1;
    }
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 25;
    const std::string far_name = ptsname(near_side);
    std::vector<std::string> args = {sim};
    std::vector<char*> argv = arguments(args);
    std::vector<char*> env = plain_environment();
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int far_side = ::open(far_name.c_str(), O_RDWR);
        ioctl(far_side, TIOCSWINSZ, &size);
        dup2(far_side, STDIN_FILENO);
        dup2(far_side, STDOUT_FILENO);
        dup2(far_side, STDERR_FILENO);
        execve(argv[0], argv.data(), env.data());
        _exit(127);
    }
    std::string shown;
    long resident = -1;
    const double give_up = now_ms() + 5000;
    while (now_ms() < give_up) {
        struct pollfd fd {
            near_side, POLLIN, 0
        };
        if (poll(&fd, 1, 100) > 0) {
            char buf[1024];
            const ssize_t n = ::read(near_side, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            shown.append(buf, static_cast<std::size_t>(n));
        }
        if (shown.find("Choose:") != std::string::npos) {
            usleep(100000);  // the menu drawn and waiting for a key
            resident = status_kb(pid, "VmRSS");
            break;
        }
    }
    if (::write(near_side, "\x1b", 1) != 1) {
        kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(near_side);
    return resident;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 50;
    std::string bin;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--bin") == 0 && i + 1 < argc) {
            bin = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: startup_bench [--runs N] [--bin BUILD]   (N >= 1, default 50; "
                         "BUILD: the folder of adda_test and adda_test_sim)\n");
            return 2;
        }
    }
    if (runs < 1) {
        std::fprintf(stderr, "startup_bench: --runs must be at least 1\n");
        return 2;
    }
    if (bin.empty()) {
        bin = ADDA_BUILD_DIR;
    }
    const std::string real = bin + "/adda_test";
    const std::string sim = bin + "/adda_test_sim";
    const std::vector<std::string> lspci = {"lspci", "-n"};
    // In turn, so that both see the same machine; the first of each warms the caches.
    std::vector<double> program_ms;
    std::vector<double> lspci_ms;
    std::vector<double> sim_ms;
    start_to_end_ms({real});
    start_to_end_ms(lspci);
    for (int i = 0; i < runs; ++i) {
        program_ms.push_back(start_to_end_ms({real}));
        lspci_ms.push_back(start_to_end_ms(lspci));
        sim_ms.push_back(start_to_end_ms({sim, "--no-card"}));
    }
    if (std::isnan(lspci_ms.front())) {
        std::fprintf(stderr, "startup_bench: lspci -n cannot be run (pciutils)\n");
        return 1;
    }
    const double program_median = adda::percentile(program_ms, 0.5);
    const double lspci_median = adda::percentile(lspci_ms, 0.5);
    const long program_kb = resident_at_end_kb({real});
    const long lspci_kb = resident_at_end_kb(lspci);
    const long menu_kb = resident_at_menu_kb(sim);

    bool all_met = true;
    const auto row = [&](const char* what, double value, const char* unit, const char* target,
                         bool met) {
        all_met = all_met && met;
        std::printf("| %-40s | %10.3f %-5s | %-24s | %-6s |\n", what, value, unit, target,
                    met ? "met" : "MISSED");
    };
    std::printf("%d starts of each, in turn, to the end where no card is found\n\n", runs);
    std::printf("| %-40s | %16s | %-24s | %-6s |\n", "measure", "result", "target", "");
    std::printf("|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(18, '-').c_str(),
                std::string(26, '-').c_str(), std::string(8, '-').c_str());
    row("adda_test: start to not found, median", program_median, "ms", "", true);
    row("  lspci -n: start to its end, median", lspci_median, "ms", "", true);
    row("  adda_test / lspci -n", program_median / lspci_median, "times", "at most 0.60",
        program_median / lspci_median <= 0.60);
    row("adda_test_sim --no-card, median", adda::percentile(sim_ms, 0.5), "ms", "", true);
    row("adda_test: resident at not found", static_cast<double>(program_kb) / 1024.0, "MB", "",
        program_kb > 0);
    row("  lspci -n: resident at its end", static_cast<double>(lspci_kb) / 1024.0, "MB", "",
        lspci_kb > 0);
    row("adda_test_sim: resident at the menu", static_cast<double>(menu_kb) / 1024.0, "MB",
        "at most 6", menu_kb > 0 && menu_kb <= 6L * 1024);
    return all_met ? 0 : 1;
}
