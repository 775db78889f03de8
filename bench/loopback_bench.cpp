// SPDX-License-Identifier: GPL-2.0-or-later
// The loopback test on the real clock against the simulated register, with the terminal
// backend writing into a pipe: how closely the passes keep their pace, how long bit 7 is held,
// what the sampling costs in CPU against a bare loop of the same waits, and how many bytes each
// redraw sends.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <termios.h>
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
#include "host/host_calls.h"
#include "host/monotonic_clock.h"
#include "host/terminal.h"
#include "pc/linux/kernel_facts.h"
#include "pc/linux/linux_card_ports.h"
#include "pc/sim/sim_card_register.h"
#include "services/card_identity.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/pc.h"
#include "services/port_io.h"

namespace adda {

namespace {

// The card register, which also types ESC and one more key once enough passes have run, and
// notes the test thread's CPU time at each read, the same point of every pass. Into a
// terminal, the key comes a moment after the ESC (ESC and a key at once would be Alt and the
// key, as from any terminal).
class BenchRegister : public SimCardRegister {
  public:
    BenchRegister(Clock& clock, int passes, int key_fd, bool terminal)
        : SimCardRegister(0xE000, clock), passes_(passes), key_fd_(key_fd), terminal_(terminal) {
        cpu_marks_ms.reserve(static_cast<std::size_t>(passes) + 1);
        time_marks_ms.reserve(static_cast<std::size_t>(passes) + 1);
    }
    ~BenchRegister() override {
        if (typist_.joinable()) {
            typist_.join();
        }
    }
    BenchRegister(const BenchRegister&) = delete;
    BenchRegister& operator=(const BenchRegister&) = delete;
    std::uint16_t read16(std::uint16_t port) override {
        ++reads_;
        if (reads_ <= passes_) {
            cpu_marks_ms.push_back(cpu_time_ms(CLOCK_THREAD_CPUTIME_ID));
            time_marks_ms.push_back(cpu_time_ms(CLOCK_MONOTONIC));
        }
        if (reads_ == passes_) {
            if (!terminal_) {
                type("\x1bx");
            } else {
                type("\x1b");
                typist_ = std::thread([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    type("x");
                });
            }
        }
        return SimCardRegister::read16(port);
    }
    std::vector<double> cpu_marks_ms;
    std::vector<double> time_marks_ms;

  private:
    void type(const std::string& keys) const {
        if (::write(key_fd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
            std::perror("bench: typing");
            std::exit(1);
        }
    }
    int passes_;
    int key_fd_;
    bool terminal_;
    int reads_ = 0;
    std::thread typist_;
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
        // The host's own file calls, with no port and no capability touched.
        static const HostCalls no_ports = [] {
            HostCalls calls = system_host_calls();
            calls.ioperm = [](std::uint16_t) { return ENOSYS; };
            calls.out16 = [](std::uint16_t, std::uint16_t) {};
            calls.in16 = [](std::uint16_t) -> std::uint16_t { return 0; };
            calls.kernel_ioperm = [] { return KernelIoperm::Absent; };
            calls.raise_rawio = [] { return 0; };
            calls.drop_all_capabilities = [] { return 0; };
            calls.rawio_permitted = [] { return false; };
            return calls;
        }();
        const SwappedHostCalls swapped(no_ports);
        const DiscoveredCard card{PciAddress{0, {1, 4, 0}}, 0, kCardVendorId, kCardDeviceId};
        LinuxCardPorts ports([card] { return std::optional<DiscoveredCard>(card); }, root);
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

// The floor a pass is held against: a bare loop of the pass's three waits (1 ms, 100 ms and
// 100 ms), each a timerfd set to its deadline as an absolute time, a ppoll on it and a read of
// it, with the timer slack at 1 ns. Run in a thread of its own beside the program's passes, so
// that both are measured in the same window; the thread's CPU time at the same point of each
// pass as the program's (after the 1 ms wait), and the time on the monotonic clock there.
struct Marks {
    std::vector<double> cpu_ms;
    std::vector<double> time_ms;
};

Marks bare_loop_marks(int passes) {
    Marks marks;
    marks.cpu_ms.reserve(static_cast<std::size_t>(passes));
    marks.time_ms.reserve(static_cast<std::size_t>(passes));
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer < 0) {
        std::perror("bench: timerfd_create");
        std::exit(1);
    }
    for (int p = 0; p < passes; ++p) {
        for (const long ms : {1L, 100L, 100L}) {
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const long ns = now.tv_nsec + ms * 1000000L;
            struct itimerspec at {};
            at.it_value.tv_sec = now.tv_sec + ns / 1000000000L;
            at.it_value.tv_nsec = ns % 1000000000L;
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
            struct pollfd fd {
                timer, POLLIN, 0
            };
            while (ppoll(&fd, 1, nullptr, nullptr) < 0 && errno == EINTR) {
            }
            std::uint64_t expirations = 0;
            if (::read(timer, &expirations, sizeof expirations) < 0) {
                std::perror("bench: reading the timerfd");
                std::exit(1);
            }
            if (ms == 1) {
                marks.cpu_ms.push_back(cpu_time_ms(CLOCK_THREAD_CPUTIME_ID));
                marks.time_ms.push_back(cpu_time_ms(CLOCK_MONOTONIC));
            }
        }
    }
    close(timer);
    return marks;
}

// The CPU time of each pass, from one mark to the next.
std::vector<double> per_pass(const std::vector<double>& marks) {
    std::vector<double> each;
    for (std::size_t i = 1; i < marks.size(); ++i) {
        each.push_back(marks[i] - marks[i - 1]);
    }
    return each;
}

// The words for the passes on a terminal: the first half all 0800h, then 0801h and 0800h in
// turn.
std::vector<std::uint16_t> steady_then_changing(int passes) {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(passes), 0x0800);
    for (int i = passes / 2; i < passes; i += 2) {
        words[static_cast<std::size_t>(i)] = 0x0801;
    }
    return words;
}

// The median of the passes' CPU times from index from to index to (past the end), NaN when
// there are none. Index i is the pass that draws the sample read i + 1.
double median_of(const std::vector<double>& each, std::size_t from, std::size_t to) {
    to = std::min(to, each.size());
    if (from >= to) {
        return std::nan("");
    }
    return percentile(std::vector<double>(each.begin() + static_cast<std::ptrdiff_t>(from),
                                          each.begin() + static_cast<std::ptrdiff_t>(to)),
                      0.5);
}

struct Chunk {
    std::uint64_t us;
    std::string bytes;
};

// One run of the loopback test to its end, on keys from key_fd (a pipe, or the program's side
// of a pseudo-terminal), with its screen written into a pipe that a thread of its own reads,
// and with record as its record of readings (or none). With beside_bare_loop, the bare loop
// runs beside it in a thread of its own, both held to the CPU the run started on, so that the
// two are measured in the same window on the same processor; and the register keeps no log of
// its accesses, which is the benchmark's, not the program's, work.
struct Phase {
    std::vector<PortAccess> accesses;
    std::vector<double> cpu_marks_ms;
    std::vector<double> time_marks_ms;
    Marks bare;
    std::vector<Chunk> chunks;
};

Phase run_phase(MonotonicClock& clock, int passes, int key_fd, int typing_fd, bool terminal,
                ReadingLog* record, bool beside_bare_loop, bool changing = false) {
    int screen[2];
    if (pipe(screen) != 0) {
        std::perror("bench: pipe");
        std::exit(1);
    }
    Phase phase;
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
            phase.chunks.push_back(
                Chunk{clock.now_us(), std::string(buf, static_cast<std::size_t>(n))});
        }
    });
    {
        BenchRegister card(clock, passes, typing_fd, terminal);
        if (beside_bare_loop && !changing) {
            // The first half of the passes read one sample, so that they draw nothing new
            // (and send nothing); the second half two in turn, each drawing a new line.
            card.answer_words(steady_then_changing(passes));
        } else {
            // Two samples in turn: each pass draws a new value line, which is sent.
            card.answer_words({0x0800, 0x0801});
        }
        card.keep_log(!beside_bare_loop);
        TerminalConsole console(key_fd, screen[1], clock);
        install_pc({nullptr, &console, &card, record});
        ioport = 0xE000;
        std::thread bare;
        const pthread_t program = pthread_self();
        cpu_set_t before;
        pthread_getaffinity_np(program, sizeof before, &before);
        if (beside_bare_loop) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            pthread_setaffinity_np(program, sizeof one, &one);
            bare = std::thread([&phase, one, passes] {
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                phase.bare = bare_loop_marks(passes);
            });
        }
        testadloopback();
        console.flush();
        install_pc({});
        if (bare.joinable()) {
            bare.join();
        }
        pthread_setaffinity_np(program, sizeof before, &before);
        phase.accesses = card.log();
        phase.cpu_marks_ms = card.cpu_marks_ms;
        phase.time_marks_ms = card.time_marks_ms;
    }
    close(screen[1]);
    reader.join();
    close(screen[0]);
    return phase;
}

// A pseudo-terminal in raw mode: the program's side (far) and the typist's (near).
void open_terminal(int& near_side, int& far_side) {
    near_side = posix_openpt(O_RDWR | O_NOCTTY);
    if (near_side < 0 || grantpt(near_side) != 0 || unlockpt(near_side) != 0) {
        std::perror("bench: posix_openpt");
        std::exit(1);
    }
    far_side = ::open(ptsname(near_side), O_RDWR | O_NOCTTY);
    struct termios raw {};
    if (far_side < 0 || tcgetattr(far_side, &raw) != 0) {
        std::perror("bench: the pseudo-terminal");
        std::exit(1);
    }
    cfmakeraw(&raw);
    tcsetattr(far_side, TCSANOW, &raw);
}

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

    MonotonicClock clock;
    const std::string log_path =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
        "/adda-bench-" + std::to_string(getpid()) + ".csv";
    Phase recorded;
    {
        // The first run keeps a record, as with --log, in a file on tmpfs; keys come from a
        // pipe.
        int keyboard[2];
        if (pipe(keyboard) != 0) {
            std::perror("bench: pipe");
            return 1;
        }
        std::string error;
        std::unique_ptr<CsvReadingLog> record = CsvReadingLog::open(log_path, error);
        if (!record) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        recorded = run_phase(clock, passes, keyboard[0], keyboard[1], false, record.get(), false);
        close(keyboard[0]);
        close(keyboard[1]);
    }
    std::size_t logged = 0;
    if (std::FILE* f = std::fopen(log_path.c_str(), "r")) {
        for (int c = 0; (c = std::fgetc(f)) != EOF;) {
            logged += c == '\n' ? 1 : 0;
        }
        std::fclose(f);
    }
    unlink(log_path.c_str());
    // The record again, beside the bare loop: what a pass with --log costs against it.
    Phase recorded_beside;
    {
        int keyboard[2];
        if (pipe(keyboard) != 0) {
            std::perror("bench: pipe");
            return 1;
        }
        std::string error;
        std::unique_ptr<CsvReadingLog> record = CsvReadingLog::open(log_path, error);
        if (!record) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return 1;
        }
        recorded_beside =
            run_phase(clock, passes, keyboard[0], keyboard[1], false, record.get(), true, true);
        close(keyboard[0]);
        close(keyboard[1]);
        unlink(log_path.c_str());
    }
    Phase plain;
    {
        // The second run as a technician runs the test: no record, keys from a terminal, which
        // each delay watches; the bare loop beside it.
        int near_side = -1;
        int far_side = -1;
        open_terminal(near_side, far_side);
        plain = run_phase(clock, passes, far_side, near_side, true, nullptr, true);
        close(far_side);
        close(near_side);
    }

    // Per pass: the first write starts it; the read ends its register sequence.
    std::vector<std::uint64_t> starts;
    std::vector<double> holds_ms;
    const auto& log = recorded.accesses;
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
    for (const Chunk& c : recorded.chunks) {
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
    const double cpu_ms = recorded.cpu_marks_ms.back() - recorded.cpu_marks_ms.front();
    const double cpu_per_pass_ms = cpu_ms / static_cast<double>(passes - 1);
    const double cpu_percent = 100.0 * cpu_ms / sampling_ms;
    // Medians, so that a pass slowed by other work on the machine, in either thread, weighs
    // no more than any other.
    // On the terminal: the passes that drew nothing new (samples 2 to half), and those that
    // drew a new line (from half + 1), each against the bare loop's passes of the same window.
    const auto half = static_cast<std::size_t>(passes / 2);
    const std::vector<double> plain_each = per_pass(plain.cpu_marks_ms);
    const std::vector<double> bare_each = per_pass(plain.bare.cpu_ms);
    // The pass's period on the terminal, beside the bare loop's in the same window.
    const std::vector<double> plain_periods = per_pass(plain.time_marks_ms);
    const std::vector<double> bare_periods = per_pass(plain.bare.time_ms);
    const double plain_period = percentile(plain_periods, 0.5);
    const double bare_period = percentile(bare_periods, 0.5);
    const double plain_p99 = percentile(plain_periods, 0.99);
    const double bare_p99 = percentile(bare_periods, 0.99);
    const double steady_pass = median_of(plain_each, 1, half);
    const double steady_bare = median_of(bare_each, 1, half);
    const double new_pass = median_of(plain_each, half, plain_each.size());
    const double new_bare = median_of(bare_each, half, plain_each.size());
    const std::vector<double> recorded_each = per_pass(recorded_beside.cpu_marks_ms);
    const std::vector<double> recorded_bare_each = per_pass(recorded_beside.bare.cpu_ms);
    const double record_pass = median_of(recorded_each, 1, recorded_each.size());
    const double record_bare = median_of(recorded_bare_each, 1, recorded_each.size());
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
        "lines); then %d passes so recorded beside the bare loop; then %d passes on a terminal "
        "with no record\n\n",
        passes, sampling_ms / 1e3, log_path.c_str(), logged, passes, passes);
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
    row("same line: CPU a pass, median", steady_pass, "ms", "", true);
    row("  bare loop of its 3 waits, median", steady_bare, "ms", "", true);
    row("  pass / bare loop", steady_pass / steady_bare, "times", "at most 1.30",
        steady_pass / steady_bare <= 1.30);
    row("new line: CPU a pass, median", new_pass, "ms", "", true);
    row("  bare loop of its 3 waits, median", new_bare, "ms", "", true);
    row("  pass / bare loop", new_pass / new_bare, "times", "at most 1.30",
        new_pass / new_bare <= 1.30);
    row("record: CPU a pass, median", record_pass, "ms", "", true);
    row("  bare loop of its 3 waits, median", record_bare, "ms", "", true);
    row("  pass / bare loop", record_pass / record_bare, "times", "at most 1.30",
        record_pass / record_bare <= 1.30);
    row("terminal: pass period, median", plain_period, "ms", "", true);
    row("  bare loop's period, median", bare_period, "ms", "", true);
    row("  pass over bare loop", plain_period - bare_period, "ms", "at most 0.1",
        plain_period - bare_period <= 0.1);
    row("terminal: pass period, p99", plain_p99, "ms", "", true);
    row("  bare loop's period, p99", bare_p99, "ms", "", true);
    row("  pass over bare loop, p99", plain_p99 - bare_p99, "ms", "at most 0.5",
        plain_p99 - bare_p99 <= 0.5);
    row("sysfs: 5 accesses a pass, median", sysfs_median, "us", "at most 50", sysfs_median <= 50.0);
    row("bytes written per redraw", bytes_per_redraw, "bytes", "at most 36",
        bytes_per_redraw <= 36.0);
    return all_met ? 0 : 1;
}
