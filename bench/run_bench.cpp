// SPDX-License-Identifier: GPL-2.0-or-later
// The unattended run against the simulated register: on the real clock, how closely its passes
// keep the interactive pace and what it costs in CPU; on a clock that does not wait, the
// resident memory of a run of 1,000 readings and of one of 1,000,000.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_figures.h"
#include "emulation/pci_bios.h"
#include "host/csv_reading_log.h"
#include "host/monotonic_clock.h"
#include "host/poll_clock.h"
#include "host/run_console.h"
#include "pc/sim/sim_bus.h"
#include "pc/sim/sim_card_register.h"
#include "pc/sim/sim_pc.h"
#include "services/pc.h"
#include "unattended/run_page.h"
#include "unattended/unattended_run.h"

namespace adda {

namespace {

// kB of a /proc/self/status field (VmRSS, VmHWM).
long status_kb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            kb = std::strtol(line + n + 1, nullptr, 10);
        }
    }
    std::fclose(f);
    return kb;
}

// Time moves on to each deadline at once: a million passes take no 56 hours.
class NoWaitClock : public PollClock {
  public:
    std::uint64_t now_us() override { return now_us_; }
    int poll_until(std::uint64_t deadline_us, struct pollfd* /*fds*/,
                   std::size_t /*count*/) override {
        now_us_ = std::max(now_us_, deadline_us);
        return 0;
    }

  private:
    std::uint64_t now_us_ = 0;
};

// The run as adda_test_sim --samples N --log FILE --expect-humidity :100 --expect-voltage 0:8
// --expect-noise 4095 makes it, on the given clock.
RunResult simulated_run(PollClock& clock, std::uint32_t samples, SimCardRegister& card,
                        const std::string& log_path, RunChart* chart = nullptr) {
    SimBus bus = make_sim_bus(SimPcOptions{});
    PciBios bios(bus);
    NoScreen no_screen(clock);
    std::string error;
    std::unique_ptr<CsvReadingLog> record = CsvReadingLog::open(log_path, error);
    if (!record) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(1);
    }
    install_pc({&bios, &no_screen, &card, record.get()});
    RunSetup setup;
    setup.program = "adda_test_sim";
    setup.options.samples = samples;
    setup.options.limits.humidity = RangeLimit{std::nullopt, 100.0, "", "100"};
    setup.options.limits.voltage = RangeLimit{0.0, 8.0, "0", "8"};
    setup.options.limits.noise = 4095;
    setup.clock = &clock;
    setup.card_slot = [] { return std::string("0000:01:04.0"); };
    setup.unix_now_ms = [] { return std::int64_t{0}; };
    setup.chart = chart;
    RunResult result;
    if (!run_unattended(setup, result)) {
        std::fprintf(stderr, "bench: no card on the simulated bus\n");
        std::exit(1);
    }
    install_pc({});
    return result;
}

// A record file of this process on tmpfs where there is one, as --log FILE would be (the
// record takes no device, so not /dev/null).
std::string record_path() {
    return (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
           "/adda-run-bench-" + std::to_string(getpid()) + ".csv";
}

struct RunCost {
    long peak_kb = -1;    // the peak resident memory of the process that ran it
    long page_bytes = 0;  // the size of its --html page; 0: none was made
};

// What a child process that ran a run of n readings cost, with or without its page (--html,
// whose charts are fed during the run and whose page is made at its end).
RunCost cost_of_run(std::uint32_t n, bool page) {
    int out[2];
    if (pipe(out) != 0) {
        std::perror("bench: pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        NoWaitClock clock;
        SimCardRegister card(0xE000, clock);
        card.answer_word(0x0800);
        card.add_noise(20, 1);
        const std::string log_path = record_path();
        std::optional<RunChart> chart;
        RunCost cost;
        if (page) {
            chart.emplace();  // placed against the run's limits, those simulated_run gives
        }
        const RunResult result = simulated_run(clock, n, card, log_path, chart ? &*chart : nullptr);
        unlink(log_path.c_str());
        if (page) {
            cost.page_bytes = static_cast<long>(run_page(result, *chart, PageFacts{}).size());
        }
        cost.peak_kb = result.tally.readings() == n ? status_kb("VmHWM") : -1;
        const ssize_t written = ::write(out[1], &cost, sizeof cost);
        _exit(written == static_cast<ssize_t>(sizeof cost) ? 0 : 1);
    }
    close(out[1]);
    RunCost cost;
    if (::read(out[0], &cost, sizeof cost) != static_cast<ssize_t>(sizeof cost)) {
        cost = RunCost{};
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return cost;
}

}  // namespace

}  // namespace adda

int main(int argc, char** argv) {
    using namespace adda;
    std::uint32_t passes = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            passes = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: run_bench [--passes N]   (N >= 3, default 100)\n");
            return 2;
        }
    }
    if (passes < 3) {
        std::fprintf(stderr, "run_bench: --passes must be at least 3\n");
        return 2;
    }

    const std::string log_path = record_path();
    MonotonicClock clock;
    SimCardRegister card(0xE000, clock);
    card.answer_word(0x0800);
    card.keep_log(true);
    const double cpu_before_ms = cpu_time_ms(CLOCK_PROCESS_CPUTIME_ID);
    const RunResult result = simulated_run(clock, passes, card, log_path);
    const double cpu_ms = cpu_time_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_before_ms;
    unlink(log_path.c_str());

    std::vector<std::uint64_t> starts;
    for (const PortAccess& a : card.log()) {
        if (a.kind == 'W' && a.word == 0x0081) {
            starts.push_back(a.us);
        }
    }
    std::vector<double> periods_ms;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        periods_ms.push_back(static_cast<double>(starts[i] - starts[i - 1]) / 1e3);
    }
    const double cpu_percent = 100.0 * cpu_ms / (result.elapsed_s * 1e3);
    const long rss_small = cost_of_run(1000, false).peak_kb;
    const long rss_large = cost_of_run(1000000, false).peak_kb;
    const RunCost page_small = cost_of_run(1000, true);
    const RunCost page_large = cost_of_run(1000000, true);

    bool all_met = true;
    const auto row = [&](const char* what, double value, const char* unit, const char* target,
                         bool met) {
        all_met = all_met && met;
        std::printf("| %-40s | %10.3f %-5s | %-26s | %-6s |\n", what, value, unit, target,
                    met ? "met" : "MISSED");
    };
    std::printf("%u passes on the real clock (%.1f s), each reading recorded as with --log\n\n",
                passes, result.elapsed_s);
    std::printf("| %-40s | %16s | %-26s | %-6s |\n", "measure", "result", "target", "");
    std::printf("|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(18, '-').c_str(),
                std::string(28, '-').c_str(), std::string(8, '-').c_str());
    const double median = percentile(periods_ms, 0.5);
    row("pass period, median", median, "ms", "201 ms + at most 0.3",
        median >= 201.0 && median <= 201.3);
    row("pass period, p99", percentile(periods_ms, 0.99), "ms", "", true);
    row("CPU while running", cpu_percent, "%", "at most 0.1 % of a core", cpu_percent <= 0.1);
    row("peak resident memory, 1,000 readings", static_cast<double>(rss_small), "kB", "",
        rss_small > 0);
    row("peak resident memory, 1,000,000 readings", static_cast<double>(rss_large), "kB",
        "within 64 kB of 1,000", rss_large > 0 && rss_large <= rss_small + 64);
    // Every reading here is beyond the humidity limit, so every bucket carries a mark: the
    // largest page a run of that length makes.
    row("--html page, 1,000 readings", static_cast<double>(page_small.page_bytes) / 1024, "kB", "",
        page_small.page_bytes > 0);
    row("--html page, 1,000,000 readings", static_cast<double>(page_large.page_bytes) / 1024, "kB",
        "under 1 MB", page_large.page_bytes > 0 && page_large.page_bytes < 1000000);
    row("peak memory with --html, 1,000 readings", static_cast<double>(page_small.peak_kb), "kB",
        "", page_small.peak_kb > 0);
    row("peak memory with --html, 1,000,000", static_cast<double>(page_large.peak_kb), "kB",
        "within 512 kB of 1,000",
        page_large.peak_kb > 0 && page_large.peak_kb <= page_small.peak_kb + 512);
    return all_met ? 0 : 1;
}
