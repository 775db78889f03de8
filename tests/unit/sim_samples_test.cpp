// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated register's chosen samples: words from a file, in turn, and reproducible noise;
// and the slot discovery read the card from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adda_test/adda_test.h"
#include "emulation/pci_slot.h"
#include "pc/sim/sample_file.h"
#include "pc/sim/sim_card_register.h"
#include "pci/pci_card.h"
#include "programs/sim_options.h"
#include "tests/support/recording_host_calls.h"
#include "tests/support/sim_pc_fixture.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

std::string write_file(const TempDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/samples";
    std::ofstream(path) << text;
    return path;
}

std::vector<std::uint16_t> reads(SimCardRegister& card, int n) {
    std::vector<std::uint16_t> words;
    for (int i = 0; i < n; ++i) {
        words.push_back(card.read16(0xE000));
    }
    return words;
}

}  // namespace

TEST(SampleFile, WordsOnePerLineInDecimalOrHex) {
    TempDir dir("adda-samples");
    std::vector<std::uint16_t> words;
    std::string error;
    ASSERT_TRUE(
        read_sample_file(write_file(dir, "2048\n0x0800\n  7 \r\n0xFFFF\n0\n"), words, error))
        << error;
    EXPECT_EQ(words, (std::vector<std::uint16_t>{2048, 0x0800, 7, 0xFFFF, 0}));
}

TEST(SampleFile, ABadLineIsNamedByItsNumber) {
    struct Case {
        std::string text;
        std::string error;  // after "--sample-file: 'PATH' "
    };
    const std::string sixty(60, '7');
    const Case cases[] = {
        {"1\n" + std::string(300, '7') + "\n2\n",
         "line 2: '" + sixty + "...' is longer than 256 bytes: no 16-bit word"},
        {"1\n" + std::string(300, '7'),
         "line 2: '" + sixty + "...' is longer than 256 bytes: no 16-bit word"},
        {std::string(100, 'x') + "\n",
         "line 1: '" + std::string(60, 'x') + "...' is not a 16-bit word (0 to 0xFFFF)"},
        {"1\n2\nthree\n", "line 3: 'three' is not a 16-bit word (0 to 0xFFFF)"},
        {"65536\n", "line 1: '65536' is not a 16-bit word (0 to 0xFFFF)"},
        {"1\n\n2\n", "line 2: '' is not a 16-bit word (0 to 0xFFFF)"},
        {"-1\n", "line 1: '-1' is not a 16-bit word (0 to 0xFFFF)"},
        {"1 2\n", "line 1: '1 2' is not a 16-bit word (0 to 0xFFFF)"},
        {"", "holds no words"},
    };
    for (const Case& c : cases) {
        TempDir dir("adda-samples");
        const std::string path = write_file(dir, c.text);
        std::vector<std::uint16_t> words{9};
        std::string error;
        EXPECT_FALSE(read_sample_file(path, words, error));
        EXPECT_EQ(error, "--sample-file: '" + path + "' " + c.error);
        EXPECT_EQ(words, std::vector<std::uint16_t>{9}) << "nothing is taken from a bad file";
    }
    std::vector<std::uint16_t> words;
    std::string error;
    EXPECT_FALSE(read_sample_file("/nonexistent/samples", words, error));
    EXPECT_EQ(error,
              "--sample-file: cannot read '/nonexistent/samples': No such file or directory");
    TempDir dir("adda-samples");
    EXPECT_FALSE(read_sample_file(dir.path(), words, error));
    EXPECT_EQ(error, "--sample-file: '" + dir.path() + "' is not a file or a FIFO");
}

// The file is read through the host's calls: a read a signal cuts short is made again and
// loses nothing; one that fails is the file's failure, never its end, and nothing is taken.
TEST(SampleFile, AnInterruptedReadIsMadeAgainAndAFailedOneIsNoEnd) {
    TempDir dir("adda-samples");
    const std::string path = write_file(dir, "1\n2\n");
    const struct {
        int err;
        std::size_t reads;  // the interrupted one, the file's bytes, its end; or the failed one
        std::vector<std::uint16_t> words;
        std::string error;
    } cases[] = {
        {EINTR, 3, {1, 2}, ""},
        {EIO, 1, {9}, "--sample-file: reading '" + path + "' failed: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        RecordingHostCalls host;
        host.fail("read", c.err);
        std::vector<std::uint16_t> words{9};
        std::string error;
        EXPECT_EQ(read_sample_file(path, words, error), c.error.empty());
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(host.calls_of({"read"}).size(), c.reads);
    }
}

TEST(SampleFile, TheSimulatorTakesItAsAnOption) {
    TempDir dir("adda-samples");
    const std::string path = write_file(dir, "1\n2\n");
    std::vector<const char*> args = {
        "adda_test_sim", "--sample-file", path.c_str(), "--noise", "3", "--seed", "42"};
    SimPcOptions options;
    ProgramOptions program;
    std::string error;
    ASSERT_TRUE(
        parse_sim_options(static_cast<int>(args.size()), args.data(), options, program, error))
        << error;
    EXPECT_EQ(options.sample_words, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(options.noise, 3u);
    EXPECT_EQ(options.seed, 42u);
    EXPECT_TRUE(options.seed_given);
    EXPECT_FALSE(SimPcOptions{}.seed_given) << "without --seed the drift follows the clock";
    args = {"adda_test_sim", "--sample-file", path.c_str(), "--word", "1"};
    EXPECT_FALSE(
        parse_sim_options(static_cast<int>(args.size()), args.data(), options, program, error));
    EXPECT_EQ(error, "--word and --sample-file both say what the register reads: give one of them");
    args = {"adda_test_sim", "--noise", "4096"};
    EXPECT_FALSE(
        parse_sim_options(static_cast<int>(args.size()), args.data(), options, program, error));
    EXPECT_EQ(error, "--noise: '4096' is not a number of counts from 0 to 4095");
}

TEST(SimCardRegister, TheWordsOfAFileComeInTurnAndAgain) {
    ManualClock clock;
    SimCardRegister card(0xE000, clock);
    card.answer_words({5, 6, 7});
    EXPECT_EQ(reads(card, 7), (std::vector<std::uint16_t>{5, 6, 7, 5, 6, 7, 5}));
}

TEST(SimCardRegister, ASeededDriftFollowsTheReadsAndAnUnseededOneTheClock) {
    // Reads of one seed that come at other times of the clock, and at another pace.
    const auto seeded = [](std::uint32_t seed, std::uint64_t clock_start_us, unsigned gap_ms) {
        ManualClock clock;
        clock.advance_to(clock_start_us);
        SimCardRegister card(0xE000, clock);
        card.drift_by_reads(seeded_drift_start_us(seed), kDriftReadPeriodUs);
        std::vector<std::uint16_t> words;
        for (int i = 0; i < 1500; ++i) {
            words.push_back(card.read16(0xE000));
            clock.sleep_ms(gap_ms);
        }
        return words;
    };
    const std::vector<std::uint16_t> first = seeded(7, 0, 201);
    EXPECT_EQ(first, seeded(7, 123456789, 250)) << "the same seed, the same readings";
    EXPECT_NE(first, seeded(8, 0, 201));
    EXPECT_GT(std::set<std::uint16_t>(first.begin(), first.end()).size(), 10u) << "it drifts";

    // Without a seed, each read sees the room as the clock says.
    ManualClock clock;
    SimCardRegister card(0xE000, clock);
    for (const std::uint64_t us : {0ull, 5000000ull, 5000000ull, 77700000ull}) {
        clock.advance_to(us);
        EXPECT_EQ(card.read16(0xE000), sensor_sample(drifting_humidity(us))) << us;
    }
    // From a start of its own, on the same clock: another room.
    SimCardRegister other(0xE000, clock);
    other.drift_with_clock_from(seeded_drift_start_us(0x200));
    for (const std::uint64_t us : {80000000ull, 90000000ull}) {
        clock.advance_to(us);
        EXPECT_EQ(other.read16(0xE000),
                  sensor_sample(drifting_humidity(seeded_drift_start_us(0x200) + us)))
            << us;
    }
}

TEST(SimCardRegister, NoiseIsReproducibleAndWithinItsCounts) {
    ManualClock clock;
    const auto noisy = [&](std::uint16_t word, unsigned counts, std::uint32_t seed) {
        SimCardRegister card(0xE000, clock);
        card.answer_word(word);
        card.add_noise(counts, seed);
        return reads(card, 2000);
    };
    const std::vector<std::uint16_t> first = noisy(0x3800, 3, 1);
    EXPECT_EQ(first, noisy(0x3800, 3, 1)) << "the same seed, the same noise";
    EXPECT_NE(first, noisy(0x3800, 3, 2));
    std::set<int> deviations;
    for (const std::uint16_t w : first) {
        EXPECT_EQ(w & 0xF000, 0x3000) << "bits 12 to 15 are the word's own";
        deviations.insert((w & 0x0FFF) - 0x800);
    }
    EXPECT_EQ(deviations, (std::set<int>{-3, -2, -1, 0, 1, 2, 3}));
    for (const std::uint16_t w : noisy(0, 5, 1)) {
        EXPECT_LE(w, 5);
    }
    for (const std::uint16_t w : noisy(4095, 5, 1)) {
        EXPECT_GE(w, 4090);
        EXPECT_LE(w, 4095);
    }
}

// The slot a run reports is the function the last discovery found the card in, and none once a
// discovery found no card.
TEST(PciDiscovery, HandsOverWhichFunctionItFoundLast) {
    const auto last_found = []() -> std::optional<PciLocation> {
        std::uint16_t pciaddr = 0;
        if (LastPCICardFound(&pciaddr, nullptr) != 0) {
            return std::nullopt;
        }
        return PciLocation::of_bios_address(pciaddr);
    };
    {
        SimPcOptions none;
        none.card = false;
        SimPc pc(none);
        std::uint16_t base = 0;
        std::uint16_t line = 0;
        ASSERT_EQ(GetPCICardInfo(CARD_DEVICE_ID, &base, &line), 3);
        EXPECT_FALSE(last_found());
    }
    {
        SimPc pc;
        ASSERT_EQ(GetPCICardInfo(CARD_DEVICE_ID, &ioport, &irq), 0);
        EXPECT_EQ(last_found(), kSimCardLocation);
    }
    SimPcOptions two;
    two.extra_cards.push_back(PciLocation{2, 0, 0});
    SimBus bus = make_sim_bus(two);
    PciSlot slot;
    std::string error;
    ASSERT_TRUE(parse_pci_slot("2:", slot, error));
    SlotFilteredBus filtered(bus, 0, slot);
    PciBios bios(filtered);
    install_pc({&bios, nullptr, nullptr, nullptr});
    std::uint16_t base = 0;
    std::uint16_t line = 0;
    ASSERT_EQ(GetPCICardInfo(CARD_DEVICE_ID, &base, &line), 0);
    EXPECT_EQ(last_found(), (PciLocation{2, 0, 0}));
    install_pc({});
}

}  // namespace adda

namespace adda {

// The program truncates the humidity it shows, so a sample rounded to the nearest count read
// N - 1 for about half of the values; each whole N must read back as N, through the program's
// own pass, from a sample away from both edges of N's band.
TEST(SimCardRegister, EverySteadyWholeHumidityReadsBackAsGiven) {
    SimPc pc;
    ioport = 0xE000;
    for (int n = 0; n <= 100; ++n) {
        pc.card.answer_humidity(n);
        EXPECT_EQ(loopbackpass(1).humidity, n) << n << " %RH";
        const std::uint16_t sample = steady_humidity_sample(n);
        // The shown humidity in exact integers: (1000 s - 1100800) / 4608, truncated.
        for (const int step : {-1, 1}) {
            EXPECT_EQ((1000L * (sample + step) - 1100800) / 4608, n)
                << n << " %RH: the sample is a count inside either edge of its band";
        }
    }
    EXPECT_EQ(steady_humidity_sample(45.5), sensor_sample(45.5)) << "a fraction is the sensor's";
}

}  // namespace adda

namespace adda {

// README's production example, which must pass on the simulator's defaults too: its figures,
// read from README.
struct ProductionExample {
    int samples = 0;
    int humidity_lo = 0;
    int humidity_hi = 0;
    int noise = 0;
};

ProductionExample readme_production_example() {
    std::ifstream readme(std::string(ADDA_FIXTURES) + "/../../README.md");
    const std::string text((std::istreambuf_iterator<char>(readme)),
                           std::istreambuf_iterator<char>());
    const std::regex example(
        R"(\nadda_test --samples (\d+) --expect-humidity (\d+):(\d+) --expect-noise (\d+) )");
    std::smatch found;
    ProductionExample figures;
    if (std::regex_search(text, found, example)) {
        figures = {std::stoi(found[1]), std::stoi(found[2]), std::stoi(found[3]),
                   std::stoi(found[4])};
    }
    return figures;
}

// The simulator's sensor with no option drifts (two slow swings) and has noise of its own,
// which changes every tenth of a second. Over a whole cycle of both swings, whatever the
// monotonic clock reads when the run begins, the example's run on it (a read 1 ms into each
// 201 ms pass) stays within its humidity limit and its samples span no more than its noise
// limit, as the program computes them.
TEST(SimCardRegister, TheDefaultSensorPassesReadmesProductionExample) {
    const ProductionExample example = readme_production_example();
    ASSERT_GT(example.samples, 0) << "README's production example was not found";
    constexpr std::uint64_t kPassUs = 201000;
    constexpr std::uint64_t kCycleUs = 240ULL * 41 * 1000000;  // both swings' periods
    int widest = 0;
    int driest = 4096;
    int wettest = -4096;
    for (std::uint64_t start = 0; start < kCycleUs; start += 50000) {
        int lo = 4095;
        int hi = 0;
        for (int pass = 0; pass < example.samples; ++pass) {
            const int sample = sensor_sample(drifting_humidity(start + pass * kPassUs + 1000));
            lo = std::min(lo, sample);
            hi = std::max(hi, sample);
        }
        widest = std::max(widest, hi - lo);
        driest =
            std::min<int>(driest, loopbackhumidity(loopbackvoltage(static_cast<std::int16_t>(lo))));
        wettest = std::max<int>(wettest,
                                loopbackhumidity(loopbackvoltage(static_cast<std::int16_t>(hi))));
    }
    EXPECT_LE(widest, example.noise) << "the samples span that many counts in one run";
    EXPECT_GE(driest, example.humidity_lo);
    EXPECT_LE(wettest, example.humidity_hi);
}

}  // namespace adda
