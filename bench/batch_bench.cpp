// SPDX-License-Identifier: GPL-2.0-or-later
// Several simulated cards in one unattended run (--all-cards): 1, 2, 4 and 8 cards, each run
// against one card's run alone. Each card is a process of its own on its own clock, so the
// batch takes one card's time, and its CPU is the cards' number times one card's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Builds a command line, runs it as a child process and takes its elapsed time, CPU time and exit
// status as one Cost. The single run without --all-cards comes first, since its figures are the
// base for every row of the table after it. A status other than 0 there ends the benchmark, while
// a batch that fails or misses a target marks its row and the later sizes still run. The exit
// status is 0 only if every row was kept.
struct Cost {
    double elapsed_s = 0;
    double cpu_s = 0;  // user and system, of the program and every card's process
    int status = -1;
};

double now_s() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The argv pointers borrow the strings in args, which outlive the exec. If the fork or the wait
// fails, the Cost goes back with its status still -1, which callers take as a failed run.
Cost run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    Cost cost;
    const double start = now_s();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit leaves the stdio buffers copied from the parent
        // unflushed, so its pending output is not written twice.
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        return cost;
    }
    cost.elapsed_s = now_s() - start;
    // The program waits for each card's process, so its own usage holds theirs.
    cost.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A child ended by a signal gives 128 plus its number, as a shell does: signal 9 gives 137.
    cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return cost;
}

std::vector<std::string> command(const char* program, int cards, int passes, bool batch) {
    std::vector<std::string> args{program, "--word", "1280", "--samples", std::to_string(passes),
                                  "--json"};
    // Starts at 1, so one card adds no --card; four cards add 02:00.0, 03:00.0 and 04:00.0.
    for (int i = 1; i < cards; ++i) {
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02x:00.0", i + 1);
        args.emplace_back("--card");
        args.emplace_back(slot);
    }
    if (batch) {
        args.emplace_back("--all-cards");
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = ADDA_SIM_PATH;
    int passes = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            passes = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--passes N] [--program ADDA_TEST_SIM]\n", argv[0]);
            return 2;
        }
    }
    if (passes < 1) {
        std::fprintf(stderr, "batch_bench: --passes must be 1 or more\n");
        return 2;
    }
    const Cost alone = run(command(program, 1, passes, false));
    if (alone.status != 0) {
        std::fprintf(stderr, "batch_bench: one card's run ended with status %d\n", alone.status);
        return 1;
    }
    std::printf("%d passes a card; one card alone: %.3f s, CPU %.3f s\n\n", passes, alone.elapsed_s,
                alone.cpu_s);
    std::printf("| cards | elapsed (s) | vs one card | CPU (s) | CPU bound (s) | targets |\n");
    std::printf("|-------|-------------|-------------|---------|---------------|---------|\n");
    bool kept = true;
    for (const int cards : {1, 2, 4, 8}) {
        const Cost batch = run(command(program, cards, passes, true));
        const double ratio = batch.elapsed_s / alone.elapsed_s;
        const double cpu_bound = cards * alone.cpu_s * 1.10;
        // The status must be tested too: a run that could not start has zero times, which would
        // meet both limits. With one card at 60 s and 0.020 s of CPU, four cards may take 63 s and
        // 0.088 s.
        const bool ok = batch.status == 0 && ratio <= 1.05 && batch.cpu_s <= cpu_bound;
        kept = kept && ok;
        std::printf("| %5d | %11.3f | %+10.1f%% | %7.3f | %13.3f | %-7s |\n", cards,
                    batch.elapsed_s, (ratio - 1.0) * 100.0, batch.cpu_s, cpu_bound,
                    ok ? "kept" : "MISSED");
    }
    std::printf(
        "\ntargets: elapsed within 5 %% of one card's; CPU at most cards x one card's + "
        "10 %%\n");
    return kept ? 0 : 1;
}
