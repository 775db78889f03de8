// SPDX-License-Identifier: GPL-2.0-or-later
// The loopback test on the real clock against the simulated register, with the terminal
// backend writing into a pipe: how closely the passes keep their pace, how long bit 7 is held,
// what the sampling costs in CPU and how many bytes each redraw sends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adda_test/adda_test.h"
#include "bench/bench_figures.h"
#include "host/csv_reading_log.h"
#include "host/monotonic_clock.h"
#include "host/terminal.h"
#include "pc/linux/linux_card_ports.h"
#include "pc/sim/sim_card_register.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/pc.h"
#include "services/port_io.h"

namespace adda {

namespace {

// The card register, which also types ESC and one more key once enough passes have run, and
// notes the test thread's CPU time at the first and the last read.
class BenchRegister : public SimCardRegister {
  public:
    BenchRegister(Clock& clock, int passes, int key_fd)
        : SimCardRegister(0xE000, clock), passes_(passes), key_fd_(key_fd) {}
    std::uint16_t read16(std::uint16_t port) override {
        ++reads_;
        if (reads_ == 1) {
            cpu_first_ms = cpu_time_ms(CLOCK_THREAD_CPUTIME_ID);
        }
        if (reads_ == passes_) {
            cpu_last_ms = cpu_time_ms(CLOCK_THREAD_CPUTIME_ID);
            const char keys[] = {0x1B, 'x'};
            if (::write(key_fd_, keys, sizeof keys) != static_cast<ssize_t>(sizeof keys)) {
                std::perror("bench: typing ESC");
                std::exit(1);
            }
        }
        return SimCardRegister::read16(port);
    }
    double cpu_first_ms = 0;
    double cpu_last_ms = 0;

  private:
    int passes_;
    int key_fd_;
    int reads_ = 0;
};

// A pass's five register accesses through the sysfs backend, over a stand-in resource file on
// tmpfs: the per-pass cost in microseconds, one figure per pass.
std::vector<double> sysfs_pass_costs_us(int passes) {
    std::vector<double> costs;
    std::string dir = "/dev/shm/adda-bench-XXXXXX";
    const char* root = mkdtemp(dir.data());
    if (root == nullptr) {
        dir = "/tmp/adda-bench-XXXXXX";
        root = mkdtemp(dir.data());
    }
    if (root == nullptr) {
        std::perror("bench: mkdtemp");
        return costs;
    }
    const std::string device = std::string(root) + "/0000:01:04.0";
    mkdir(device.c_str(), 0755);
    {
        std::FILE* table = std::fopen((device + "/resource").c_str(), "w");
        std::FILE* bar = std::fopen((device + "/resource0").c_str(), "w");
        if (table == nullptr || bar == nullptr) {
            std::perror("bench: stand-in resource files");
            std::exit(1);
        }
        std::fputs("0x000000000000e000 0x000000000000e01f 0x0000000000040101\n", table);
        std::fwrite(std::string(32, '\0').data(), 1, 32, bar);
        std::fclose(table);
        std::fclose(bar);
        // What the route checks before it opens the BAR: the identifiers, I/O decoding on in the
        // command register, and BAR 0 in the configuration header giving E000.
        std::string config(64, '\0');
        config[0] = 0x66;
        config[1] = 0x66;
        config[3] = 0x02;
        config[4] = 0x01;
        config[0x10] = 0x01;
        config[0x11] = static_cast<char>(0xE0);
        for (const auto& [name, text] : {std::pair<const char*, std::string>{"vendor", "0x6666\n"},
                                         {"device", "0x0200\n"},
                                         {"config", config}}) {
            std::FILE* file = std::fopen((device + "/" + name).c_str(), "w");
            if (file == nullptr) {
                std::perror("bench: stand-in card files");
                std::exit(1);
            }
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }
    {
        static const X86Ports no_ports{[](std::uint16_t) { return ENOSYS; },
                                       [](std::uint16_t, std::uint16_t) {},
                                       [](std::uint16_t) -> std::uint16_t { return 0; }};
        static const CapabilityCalls caps_kept{[] { return 0; }, [] { return 0; }};
        const DiscoveredCard card{PciAddress{0, {1, 4, 0}}, 0, 0x6666, 0x0200};
        LinuxCardPorts ports([card] { return std::optional<DiscoveredCard>(card); }, root,
                             posix_io_resource_calls(), no_ports, caps_kept);
        ports.write16(0xE000, 0x0001);  // the route is chosen outside the timing
        for (int p = 0; p < passes; ++p) {
            const auto start = std::chrono::steady_clock::now();
            ports.write16(0xE000, 0x0081);
            ports.write16(0xE000, 0x0001);
            ports.write16(0xE000, 0x1001);
            ports.write16(0xE000, 0x0001);
            static_cast<void>(ports.read16(0xE000));
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            costs.push_back(took.count());
        }
    }
    for (const char* name : {"vendor", "device", "config"}) {
        unlink((device + "/" + name).c_str());
    }
    unlink((device + "/resource0").c_str());
    unlink((device + "/resource").c_str());
    rmdir(device.c_str());
    rmdir(root);
    return costs;
}

struct Chunk {
    std::uint64_t us;
    std::string bytes;
};

}  // namespace

}  // namespace adda

int main(int argc, char** argv) {
    using namespace adda;
    int passes = 100;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
            passes = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: loopback_bench [--passes N]   (N >= 3, default 100)\n");
            return 2;
        }
    }
    if (passes < 3) {
        std::fprintf(stderr, "loopback_bench: --passes must be at least 3\n");
        return 2;
    }

    int screen[2];
    int keyboard[2];
    if (pipe(screen) != 0 || pipe(keyboard) != 0) {
        std::perror("bench: pipe");
        return 1;
    }
    MonotonicClock clock;
    std::vector<Chunk> chunks;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(screen[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            chunks.push_back(Chunk{clock.now_us(), std::string(buf, static_cast<std::size_t>(n))});
        }
    });

    const std::string log_path =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
        "/adda-bench-" + std::to_string(getpid()) + ".csv";
    BenchRegister card(clock, passes, keyboard[1]);
    // Two samples in turn: each pass draws a new value line, which is sent (a pass that draws
    // the same line again sends nothing).
    card.answer_words({0x0800, 0x0801});
    card.keep_log(true);
    {
        // The run keeps a record, as with --log, in a file on tmpfs.
        std::string error;
        std::unique_ptr<CsvReadingLog> record = CsvReadingLog::open(log_path, error);
        if (!record) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        TerminalConsole console(keyboard[0], screen[1], clock);
        install_pc({nullptr, &console, &card, record.get()});
        ioport = 0xE000;
        testadloopback();
        console.flush();
        install_pc({});
    }
    close(screen[1]);
    reader.join();
    std::size_t logged = 0;
    if (std::FILE* f = std::fopen(log_path.c_str(), "r")) {
        for (int c = 0; (c = std::fgetc(f)) != EOF;) {
            logged += c == '\n' ? 1 : 0;
        }
        std::fclose(f);
    }
    unlink(log_path.c_str());

    // Per pass: the first write starts it; the read ends its register sequence.
    std::vector<std::uint64_t> starts;
    std::vector<double> holds_ms;
    const auto& log = card.log();
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        if (log[i].kind == 'W' && log[i].word == 0x0081) {
            starts.push_back(log[i].us);
            holds_ms.push_back(static_cast<double>(log[i + 1].us - log[i].us) / 1e3);
        }
    }
    std::vector<double> periods_ms;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        periods_ms.push_back(static_cast<double>(starts[i] - starts[i - 1]) / 1e3);
    }
    std::uint64_t header_us = 0;
    std::uint64_t first_line_us = 0;
    std::size_t redraw_bytes = 0;
    std::size_t redraws = 0;
    for (const Chunk& c : chunks) {
        if (header_us == 0 && c.bytes.find("Channel") != std::string::npos) {
            header_us = c.us;
        } else if (header_us != 0 && c.bytes.find("%RH") != std::string::npos) {
            if (first_line_us == 0) {
                first_line_us = c.us;
            }
            redraw_bytes += c.bytes.size();
            redraws += static_cast<std::size_t>(std::count(c.bytes.begin(), c.bytes.end(), 'V'));
        }
    }
    const double sampling_ms = static_cast<double>(log.back().us - log.front().us) / 1e3;
    const double cpu_ms = card.cpu_last_ms - card.cpu_first_ms;
    const double cpu_per_pass_ms = cpu_ms / static_cast<double>(passes - 1);
    const double cpu_percent = 100.0 * cpu_ms / sampling_ms;
    const double bytes_per_redraw =
        redraws == 0 ? 0.0 : static_cast<double>(redraw_bytes) / static_cast<double>(redraws);

    const double period_median = percentile(periods_ms, 0.5);
    const double period_p99 = percentile(periods_ms, 0.99);
    const double hold_min = *std::min_element(holds_ms.begin(), holds_ms.end());
    const double hold_median = percentile(holds_ms, 0.5);
    const double first_line_ms = static_cast<double>(first_line_us - header_us) / 1e3;

    const std::vector<double> sysfs_costs = sysfs_pass_costs_us(2000);
    if (sysfs_costs.empty()) {
        return 1;
    }
    const double sysfs_median = percentile(sysfs_costs, 0.5);

    bool all_met = true;
    const auto row = [&](const char* what, double value, const char* unit, const char* target,
                         bool met) {
        all_met = all_met && met;
        std::printf("| %-34s | %10.3f %-5s | %-22s | %-4s |\n", what, value, unit, target,
                    met ? "met" : "MISSED");
    };
    std::printf(
        "%d passes, %.1f s of sampling, each reading recorded as with --log to %s (%zu "
        "lines)\n\n",
        passes, sampling_ms / 1e3, log_path.c_str(), logged);
    std::printf("| %-34s | %16s | %-22s | %-4s |\n", "measure", "result", "target", "");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(18, '-').c_str(),
                std::string(24, '-').c_str(), std::string(6, '-').c_str());
    row("pass period, median", period_median, "ms", "201 ms + at most 0.3",
        period_median >= 201.0 && period_median <= 201.3);
    row("pass period, p99", period_p99, "ms", "201 ms + at most 1",
        period_p99 >= 201.0 && period_p99 <= 202.0);
    row("bit-7 hold, min", hold_min, "ms", "at least 1.000", hold_min >= 1.0);
    row("bit-7 hold, median", hold_median, "ms", "at most 1.10", hold_median <= 1.10);
    row("header to first value line", first_line_ms, "ms", "about 211",
        first_line_ms >= 211.0 && first_line_ms <= 213.0);
    row("CPU time per pass", cpu_per_pass_ms, "ms", "", true);
    row("CPU while sampling", cpu_percent, "%", "at most 0.1 % of a core", cpu_percent <= 0.1);
    row("sysfs: 5 accesses a pass, median", sysfs_median, "us", "at most 50", sysfs_median <= 50.0);
    row("bytes written per redraw", bytes_per_redraw, "bytes", "at most 36",
        bytes_per_redraw <= 36.0);
    return all_met ? 0 : 1;
}
