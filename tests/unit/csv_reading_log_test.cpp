// SPDX-License-Identifier: GPL-2.0-or-later
// The record of readings and the safe opening of the files written beside the screen (--log,
// --trace): what a name may be, whole lines only, one header, and a reading's time.
#include "host/csv_reading_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adda_test/adda_test.h"
#include "host/output_file.h"
#include "services/pc.h"
#include "tests/support/recording_host_calls.h"
#include "tests/support/run_failure_exit.h"
#include "tests/support/sim_pc_fixture.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A reading, then its source: here a record whose source was never named.
const std::regex kReadingLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,-?\d+,\d\.\d{5},-?\d+,,,false$)");
// The source's columns of a record whose source was never named.
constexpr const char* kNoSource = ",,,false";

TEST(CsvRecord, ALineIsUtcWithMillisecondsThenTheScreensNumbers) {
    // 2026-12-22T21:05:03.123Z
    const std::int64_t ms = 1797973503123;
    EXPECT_EQ(csv_reading_line(ms, 2048, 4.0, 205), "2026-12-22T21:05:03.123Z,2048,4.00000,205");
    EXPECT_EQ(csv_reading_line(0, 0, 0.0, -238), "1970-01-01T00:00:00.000Z,0,0.00000,-238");
    EXPECT_EQ(csv_reading_line(999, 8, 0.015625, -237), "1970-01-01T00:00:00.999Z,8,0.01562,-237");
    EXPECT_EQ(csv_reading_line(1000, 4095, 7.998046875, 649),
              "1970-01-01T00:00:01.000Z,4095,7.99805,649");
}

// The line writes its numbers itself: every voltage of the converter's steps (halfway ties
// among them) as "%.5f" writes it, and times around the days, years and leap days as
// utc_text does, a time before 1970 or after 9999 included.
TEST(CsvRecord, ALineWritesItsNumbersAsThePrintfFormatsDo) {
    for (int step = -4096; step <= 8192; ++step) {
        const double voltage = step * 8.0 / 4096.0;
        char expected[48];
        std::snprintf(expected, sizeof expected, "%.5f", voltage);
        const std::string line = csv_reading_line(0, 0, voltage, 0);
        ASSERT_EQ(line, std::string("1970-01-01T00:00:00.000Z,0,") + expected + ",0") << step;
    }
    for (const std::int64_t ms :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{86399999}, std::int64_t{951782399999},
          std::int64_t{951782400000}, std::int64_t{1797973503123}, std::int64_t{4102444799999},
          std::int64_t{253402300799999}, std::int64_t{253402300800000}, std::int64_t{-1},
          std::int64_t{-86400001}}) {
        EXPECT_EQ(csv_reading_line(ms, -32768, 4.0, 32767),
                  utc_text(ms, true) + ",-32768,4.00000,32767")
            << ms;
    }
    // Every day from 1970 to 2200 and every 13th to 9999, each at a time of its own, dated as
    // the C library dates it.
    constexpr std::int64_t kDay = 86400000;
    for (std::int64_t day = 0; day * kDay < std::int64_t{253402300800000};
         day += day < 84000 ? 1 : 13) {
        const std::int64_t ms = day * kDay + (day * 7919 % 86400) * 1000 + day % 1000;
        ASSERT_EQ(csv_reading_line(ms, 0, 0.0, 0), utc_text(ms, true) + ",0,0.00000,0") << ms;
    }
}

class CsvFile : public ::testing::Test {
  protected:
    TempDir folder_{"adda-csv"};
    const std::string dir_ = folder_.path();
};

TEST_F(CsvFile, AppendsWithTheHeaderOnceAndNeverTruncates) {
    const std::string path = dir_ + "/readings.csv";
    std::string error;
    {
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        log->record(2048, 4.0, 205);
    }
    {
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        log->record(0, 0.0, -238);
    }
    const std::string text = read_file(path);
    ASSERT_EQ(text.rfind(kCsvHeader, 0), 0u);
    EXPECT_EQ(text.find("time,", 1), std::string::npos) << "the header once";
    const auto first = text.find('\n') + 1;
    const auto second = text.find('\n', first) + 1;
    EXPECT_NE(text.find(",2048,4.00000,205,,,false\n", first), std::string::npos);
    EXPECT_NE(text.find(",0,0.00000,-238,,,false\n", second), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string existing = dir_ + "/existing.csv";
    std::ofstream(existing) << "kept\n";
    { ASSERT_NE(CsvReadingLog::open(existing, error), nullptr); }
    EXPECT_EQ(read_file(existing), "kept\n") << "a file with lines is neither truncated nor headed";
}

// A file that something else left torn gets the next line on a line of its own; one that
// holds no complete line is not empty, so it gets no header either.
TEST_F(CsvFile, AFileThatDoesNotEndInANewlineGetsOneBeforeTheNextLine) {
    const std::string path = dir_ + "/torn.csv";
    std::ofstream(path) << kCsvHeader << "2026-12-23T11:48:5";
    std::string error;
    {
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        EXPECT_EQ(read_file(path), std::string(kCsvHeader) + "2026-12-23T11:48:5")
            << "nothing is added before a reading";
        log->record(2048, 4.0, 205);
        log->record(0, 0.0, -238);
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "2026-12-23T11:48:5");
    EXPECT_TRUE(std::regex_match(lines[2], kReadingLine)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], kReadingLine)) << lines[3];
    EXPECT_EQ(read_file(path).back(), '\n');
}

void limit_file_size(std::size_t bytes) {
    struct rlimit limit {};
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The size limit falls inside the line: the write puts in part of it, the rest fails with
// EFBIG (not SIGXFSZ, which the record ignores), and the part is cut off again. A limit at the
// line's first byte is the full disk's case.
TEST_F(CsvFile, AWriteThatFailsEndsTheProgramAndLeavesNoPartOfItsLine) {
    const std::size_t kept = 4090;  // more than the death test's capture of stderr takes
    for (const std::size_t room : {std::size_t{0}, std::size_t{6}}) {
        SCOPED_TRACE(room);
        const std::string path = dir_ + "/readings" + std::to_string(room) + ".csv";
        const std::string text = std::string(kCsvHeader) + std::string(kept - 30, 'x') + '\n';
        std::ofstream(path) << text;
        signal(SIGXFSZ, SIG_DFL);
        std::string error;
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        EXPECT_EQ(signal(SIGXFSZ, SIG_IGN), SIG_IGN) << "opening the record ignores SIGXFSZ";
        EXPECT_EXIT(exit_on_run_failure([&] {
                        limit_file_size(text.size() + room);
                        log->record(2048, 4.0, 205);
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(4),
                    "--log: writing '" + path + "' failed: File too large");
        EXPECT_EQ(read_file(path), text) << "the file as it was before the line";
        signal(SIGXFSZ, SIG_DFL);
    }
}

// A full disk at a line's write, at once or after a short first part of it, fails the run with
// its line and status 4, and the file is as it was before the line.
TEST_F(CsvFile, AFullDiskEndsTheProgramAndLeavesTheFileAsItWas) {
    for (const std::size_t part : {std::size_t{0}, std::size_t{6}}) {
        SCOPED_TRACE(part);
        const std::string path = dir_ + "/full" + std::to_string(part) + ".csv";
        std::ofstream(path) << kCsvHeader;
        std::string error;
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        EXPECT_EXIT(exit_on_run_failure([&] {
                        RecordingHostCalls host;
                        if (part != 0) {
                            host.most_per_write = part;
                        }
                        host.fail("write", ENOSPC, part == 0 ? 1 : 2);
                        log->record(2048, 4.0, 205);
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(4),
                    "--log: writing '" + path + "' failed: No space left on device");
        EXPECT_EQ(read_file(path), kCsvHeader);
    }
}

// Reads of the file's first line and of its last byte that a signal cuts short are made
// again: a torn file begun in four columns gets its newline, and the next line its four.
TEST_F(CsvFile, InterruptedReadsOfTheFileAreMadeAgain) {
    const std::string path = dir_ + "/torn.csv";
    std::ofstream(path) << kCsvHeaderWithoutSource << "2026-12-23T11:48:5";
    std::string error;
    {
        RecordingHostCalls host;
        host.fail("pread", EINTR, 1);
        host.fail("pread", EINTR, 3);
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        log->record(2048, 4.0, 205);
        EXPECT_EQ(host.calls_of({"pread"}).size(), 4u);
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "2026-12-23T11:48:5");
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,2048,4\.00000,205$)")))
        << lines[2];
}

// The file's last byte is read only when its size is not the one the record's own last line
// left: readings in a row are one write each, and whatever another writer did to the file in
// between (a torn line, a whole one, a cut inside a line, the file emptied and written again)
// is looked at, and a torn end gets its newline before the next line.
TEST_F(CsvFile, TheLastByteIsReadOnlyWhenTheFileChangedSinceTheRecordsLastLine) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string left;  // the line that change leaves before the next reading's
    };
    const auto append = [](const char* text) {
        return [text](const std::string& path) { std::ofstream(path, std::ios::app) << text; };
    };
    const std::vector<Case> cases = {
        {"a torn line", append("2026-12-23T11:48:5"), "2026-12-23T11:48:5"},
        {"a whole line", append("kept\n"), "kept"},
        {"a cut inside a line",
         [](const std::string& path) {
             struct stat st {};
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             ASSERT_EQ(truncate(path.c_str(), st.st_size - 10), 0);
         },
         ""},
        {"emptied and written again", [](const std::string& path) { std::ofstream(path) << "ab"; },
         "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/moved.csv";
        unlink(path.c_str());
        std::string error;
        auto log = CsvReadingLog::open(path, error);
        ASSERT_NE(log, nullptr) << error;
        RecordingHostCalls host;
        log->record(2048, 4.0, 205);
        log->record(2049, 4.0, 205);
        EXPECT_EQ(host.calls_of({"pread", "write"}), (std::vector<std::string>{"write", "write"}))
            << "nothing but this record's lines since its header";
        c.change(path);
        log->record(2050, 4.0, 205);
        log->record(2051, 4.0, 205);
        EXPECT_EQ(host.calls_of({"pread", "write"}),
                  (std::vector<std::string>{"write", "write", "pread", "write", "write"}));
        const std::string text = read_file(path);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> lines = lines_of(text);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(std::regex_match(lines[lines.size() - 1], kReadingLine)) << text;
        EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], kReadingLine)) << text;
        if (!std::string(c.left).empty()) {
            EXPECT_EQ(lines[lines.size() - 3], c.left) << text;
        }
    }
}

// Eight records opened at once on one empty file, as eight programs started together: the
// emptiness check and the header's write are one step under the file's lock.
TEST_F(CsvFile, RecordsOpenedAtOnceOnAnEmptyFileWriteOneHeader) {
    const std::string path = dir_ + "/shared.csv";
    std::ofstream{path};
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    std::vector<std::future<bool>> opens;
    for (int i = 0; i < 8; ++i) {
        opens.push_back(std::async(std::launch::async, [&path] {
            std::string error;
            return CsvReadingLog::open(path, error) != nullptr;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& open : opens) {
        EXPECT_EQ(open.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "an open waits while another holds the file";
    }
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    close(holder);
    for (auto& open : opens) {
        EXPECT_TRUE(open.get());
    }
    EXPECT_EQ(read_file(path), kCsvHeader);
}

// Four programs recording into one file at once: every line whole, none lost.
TEST_F(CsvFile, RecordsWrittenAtOnceNeverTearOrInterleaveLines) {
    const std::string path = dir_ + "/shared.csv";
    const int writers = 4;
    const int lines_each = 300;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string error;
            auto log = CsvReadingLog::open(path, error);
            for (int i = 0; log && i < lines_each; ++i) {
                log->record(static_cast<std::int16_t>(w * 1000 + i), 4.0, 205);
            }
            _exit(log ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + writers * lines_each));
    EXPECT_EQ(lines[0] + "\n", kCsvHeader);
    std::vector<int> seen(writers, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], kReadingLine)) << lines[i];
        const int sample = std::stoi(lines[i].substr(25));
        ASSERT_EQ(sample % 1000, seen[static_cast<std::size_t>(sample / 1000)]++)
            << "each writer's lines in its order";
    }
}

// A record over a descriptor that is already open: the header first, the descriptor left
// open for its owner.
TEST(CsvOverDescriptor, APipeGetsTheHeaderThenTheLinesAndStaysOpen) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string error;
    {
        auto log = CsvReadingLog::on_descriptor(pipe_fds[1], "standard output", error,
                                                [] { return std::int64_t{1797973503123}; });
        ASSERT_NE(log, nullptr) << error;
        log->record(2048, 4.0, 205);
    }
    EXPECT_NE(fcntl(pipe_fds[1], F_GETFD), -1) << "still open";
    close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    EXPECT_EQ(text, std::string(kCsvHeader) + "2026-12-22T21:05:03.123Z,2048,4.00000,205" +
                        kNoSource + "\n");
}

// Standard output sent to a file that something else left torn, appending (>>) or at its
// offset (>): the next line starts a line, and the descriptor's offset is left at the end, so
// that what its owner writes next follows the record.
TEST_F(CsvFile, ADescriptorOnATornFileGetsANewlineBeforeTheNextLine) {
    for (const int flags : {O_WRONLY | O_APPEND, O_WRONLY}) {
        SCOPED_TRACE(flags);
        const std::string path = dir_ + "/out.csv";
        std::ofstream(path) << kCsvHeader << "2026-12-23T11:48:5";
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GT(lseek(fd, 0, SEEK_END), 0);
        std::string error;
        {
            auto log =
                CsvReadingLog::on_descriptor(fd, "stdout", error, [] { return std::int64_t{0}; });
            ASSERT_NE(log, nullptr) << error;
            log->record(2048, 4.0, 205);
            log->record(2049, 4.0, 205);
        }
        ASSERT_EQ(::write(fd, "end\n", 4), 4);
        close(fd);
        const std::string line = ",4.00000,205" + std::string(kNoSource) + "\n";
        EXPECT_EQ(read_file(path), std::string(kCsvHeader) + "2026-12-23T11:48:5\n" +
                                       "1970-01-01T00:00:00.000Z,2048" + line +
                                       "1970-01-01T00:00:00.000Z,2049" + line + "end\n");
    }
}

// The time in the record is the time of the register read, 200 ms before the line is written;
// the pace of the passes stays as it is.
TEST(CsvReadingTime, EachLineCarriesTheTimeOfItsRegisterRead) {
    TempDir folder("adda-csv");
    const std::string path = folder.path() + "/readings.csv";
    SimPc pc;
    pc.card.answer_word(0x0800);
    constexpr std::int64_t epoch_ms = 1797973503000;
    std::string error;
    auto log = CsvReadingLog::open(path, error, [&pc] {
        return epoch_ms + static_cast<std::int64_t>(pc.clock.now_us() / 1000);
    });
    ASSERT_NE(log, nullptr) << error;
    PcServices services = adda::pc();
    services.readings = log.get();
    install_pc(services);
    // Three passes of 201 ms after the header's 10 ms, then ESC and one more key.
    pc.screen.type_at(10000 + 3 * 201000, "\x1bx");
    ioport = 0xE000;
    testadloopback();

    std::vector<std::int64_t> reads;
    for (const PortAccess& access : pc.card.log()) {
        if (access.kind == 'R') {
            reads.push_back(epoch_ms + static_cast<std::int64_t>(access.us / 1000));
        }
    }
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(reads.size(), 3u);
    ASSERT_EQ(lines.size(), 1 + reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(lines[1 + i], csv_reading_line(reads[i], 2048, 4.0, 205) + kNoSource);
    }
    EXPECT_EQ(reads[1] - reads[0], 201) << "one reading per pass, at the pace of the value line";
}

// What open_output_file takes and what it refuses, for the record (appending) and the trace
// (starting empty) alike. Nothing it refuses is created, cut or written through.
class OutputFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(target_) << "not to be touched\n";
        ASSERT_EQ(symlink(target_.c_str(), link_.c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), dangling_.c_str()), 0);
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0644), 0);
        socket_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket_fd_, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socket_.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socket_.c_str());
        ASSERT_EQ(bind(socket_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override { close(socket_fd_); }

    TempDir temp_{"adda-out"};
    const std::string dir_ = temp_.path();
    const std::string target_ = dir_ + "/target";
    const std::string link_ = dir_ + "/link";
    const std::string dangling_ = dir_ + "/dangling";
    const std::string folder_ = dir_ + "/folder";
    const std::string fifo_ = dir_ + "/fifo";
    const std::string socket_ = dir_ + "/socket";
    int socket_fd_ = -1;
};

TEST_F(OutputFile, ANameThatIsNotAFileOfItsOwnIsRefusedWithALine) {
    // A FIFO with no reader would block an open that waits: the alarm ends such a test.
    alarm(20);
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {link_, "'" + link_ + "' is a symbolic link: name the file itself"},
        {dangling_, "'" + dangling_ + "' is a symbolic link: name the file itself"},
        {fifo_, "'" + fifo_ + "' is a FIFO with no reader: start its reader first"},
        {folder_, "'" + folder_ + "' is a directory, not a file"},
        {"/dev/null", "'/dev/null' is a device, not a file"},
        {socket_, "'" + socket_ + "' is a socket, not a file"},
        {dir_ + "/missing/file", "cannot open '" + dir_ + "/missing/file': No such file"},
    };
    for (const auto& c : cases) {
        for (const auto& [option, start] : {std::pair{"--log", OutputStart::Append},
                                            std::pair{"--trace", OutputStart::Truncate}}) {
            SCOPED_TRACE(std::string(option) + " " + c.path);
            struct stat st {};
            std::string error;
            EXPECT_EQ(open_output_file(option, c.path, start, st, error), -1);
            EXPECT_EQ(error.rfind(std::string(option) + ": " + c.says, 0), 0u) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
    alarm(0);
    EXPECT_EQ(read_file(target_), "not to be touched\n") << "nothing through the link";
    EXPECT_NE(access((dir_ + "/nowhere").c_str(), F_OK), 0) << "nothing made through the link";
    std::string error;
    EXPECT_EQ(CsvReadingLog::open(link_, error), nullptr) << "the record opens the same way";
    EXPECT_EQ(error, "--log: '" + link_ + "' is a symbolic link: name the file itself");
}

TEST_F(OutputFile, ARegularFileIsKeptOrEmptiedAndAFifoWithAReaderIsTaken) {
    std::ofstream(target_) << "old\n";
    struct stat st {};
    std::string error;
    int fd = open_output_file("--log", target_, OutputStart::Append, st, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(write(fd, "new\n", 4), 4);
    close(fd);
    EXPECT_EQ(read_file(target_), "old\nnew\n");

    fd = open_output_file("--trace", target_, OutputStart::Truncate, st, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(st.st_size, 0);
    close(fd);
    EXPECT_EQ(read_file(target_), "");

    const std::string made = dir_ + "/made";
    fd = open_output_file("--trace", made, OutputStart::Truncate, st, error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            const mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());

    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fd = open_output_file("--trace", fifo_, OutputStart::Truncate, st, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "writes wait for the reader again";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "1 W 0081\n", 9), 9);
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 9);
    EXPECT_STREQ(got, "1 W 0081\n");
    close(fd);
    close(reader);
}

// The file opened must be the one looked at: a regular file swapped in between the look and the
// open (renamed over the name by another program) is refused and left as it was, not emptied or
// written to.
TEST_F(OutputFile, AFileSwappedBetweenTheLookAndTheOpenIsRefused) {
    const std::string other = dir_ + "/other";
    for (const auto& [option, start] :
         {std::pair{"--log", OutputStart::Append}, std::pair{"--trace", OutputStart::Truncate}}) {
        SCOPED_TRACE(option);
        std::ofstream(target_) << "looked at\n";
        std::ofstream(other) << "swapped in\n";
        RecordingHostCalls host;
        host.after("lstat", [&] { ASSERT_EQ(rename(other.c_str(), target_.c_str()), 0); });
        struct stat st {};
        std::string error;
        const int fd = open_output_file(option, target_, start, st, error);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) {
            close(fd);
        }
        EXPECT_EQ(error, std::string(option) + ": '" + target_ + "' changed while it was opened");
        EXPECT_EQ(read_file(target_), "swapped in\n");
    }
}

// A report is renamed over its name: only a name that is not there or is a regular file may
// be replaced so, and what is refused is left as it was.
TEST_F(OutputFile, OnlyANewNameOrARegularFileMayBeReplacedByARename) {
    const struct {
        std::string path;
        std::string says;  // empty: taken
    } cases[] = {
        {target_, ""},
        {dir_ + "/new.xml", ""},
        {link_, "'" + link_ + "' is a symbolic link: name the file itself"},
        {dangling_, "'" + dangling_ + "' is a symbolic link: name the file itself"},
        {fifo_, "'" + fifo_ + "' is a FIFO, not a file"},
        {folder_, "'" + folder_ + "' is a directory, not a file"},
        {socket_, "'" + socket_ + "' is a socket, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(replaceable_by_rename("--junit", c.path, error), c.says.empty());
        EXPECT_EQ(error, c.says.empty() ? "" : "--junit: " + c.says);
    }
}

// Two options that write one file would tear each other's lines: the same name, the same file
// by another name, or one new name spelt two ways.
TEST_F(OutputFile, TwoOutputsThatAreOneFileAreFound) {
    const std::string hard = dir_ + "/hard";
    ASSERT_EQ(link(target_.c_str(), hard.c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    const std::string fresh = dir_ + "/fresh.csv";
    const std::string alias = dir_ + "/sub/alias";
    ASSERT_EQ(symlink(dir_.c_str(), alias.c_str()), 0);
    const struct {
        const char* what;
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        {"the same name", target_, target_, true},
        {"the same new name", fresh, fresh, true},
        {"a hard link to the file", target_, hard, true},
        {"one new name spelt two ways", fresh, dir_ + "/sub/../fresh.csv", true},
        {"one new name through a link to its folder", fresh, alias + "/fresh.csv", true},
        {"two files", target_, dir_ + "/other", false},
        // The link is refused when its output opens, but the other would still replace the
        // file it leads to.
        {"a link and its target", link_, target_, true},
        {"a target and a link to it", target_, link_, true},
        {"one not asked for", target_, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line =
            same_output_file({{"--log", c.a}, {"--trace", ""}, {"--junit", c.b}});
        if (c.same) {
            const std::string names =
                c.a == c.b ? "'" + c.a + "'" : "('" + c.a + "', '" + c.b + "')";
            EXPECT_EQ(line, "--log and --junit name the same file " + names +
                                ": give each a file of its own");
        } else {
            EXPECT_EQ(line, "");
        }
    }
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "looking makes no file";
}

}  // namespace

}  // namespace adda

namespace adda {

// Each line names the card discovery last read, the serial and whether it is simulated; a file
// begun in four columns (before lines named their source) goes on in four, so that every line
// of a file is of its header's form.
TEST_F(CsvFile, EachLineNamesItsSourceUnlessTheFileWasBegunWithoutIt) {
    std::string slot = "0000:01:04.0";
    const auto now = [] { return std::int64_t{1797973503123}; };
    const std::string fresh = dir_ + "/fresh.csv";
    const std::string older = dir_ + "/older.csv";
    const std::string older_line = "2026-12-22T21:05:03.123Z,2048,4.00000,205\n";
    std::ofstream(older) << kCsvHeaderWithoutSource << older_line;
    std::string error;
    for (const std::string& path : {fresh, older}) {
        auto log = CsvReadingLog::open(path, error, now);
        ASSERT_NE(log, nullptr) << error;
        log->name_source([&slot] { return slot; }, "SN,1", true);
        log->record(2048, 4.0, 205);
        slot = "0000:02:00.0";
        log->record(2048, 4.0, 205);
        slot = "0000:01:04.0";
    }
    EXPECT_EQ(read_file(fresh), std::string(kCsvHeader) + "2026-12-22T21:05:03.123Z,2048,4.00000," +
                                    "205,0000:01:04.0,\"SN,1\",true\n" +
                                    "2026-12-22T21:05:03.123Z,2048,4.00000,205,0000:02:00.0," +
                                    "\"SN,1\",true\n");
    EXPECT_EQ(read_file(older),
              std::string(kCsvHeaderWithoutSource) + older_line + older_line + older_line);
}

}  // namespace adda
