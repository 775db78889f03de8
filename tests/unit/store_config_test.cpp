// SPDX-License-Identifier: GPL-2.0-or-later
// Where a station's store is named: the configuration file, the environment, the command line.
#include "store/store_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "programs/station_config.h"
#include "store/postgres_target.h"
#include "store/run_store.h"
#include "tests/support/recording_host_calls.h"
#include "tests/support/temp_dir.h"

namespace adda {
namespace {

struct Environment {
    std::map<std::string, std::string> values;
    const char* operator()(const char* name) const {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    }
};

class StoreConfigTest : public ::testing::Test {
  protected:
    TempDir dir_{"adda-config"};
    std::string path_ = dir_.path() + "/store.conf";

    void write(const std::string& text) { std::ofstream(path_) << text; }
};

TEST_F(StoreConfigTest, TheFileNamesTheStore) {
    struct Case {
        const char* text;
        const char* store;
    };
    const Case cases[] = {
        {"", ""},
        {"# store = /var/lib/adda-test/runs.db\n", ""},
        {"store = /var/lib/adda-test/runs.db\n", "/var/lib/adda-test/runs.db"},
        {"  store=/srv/runs.db  \r\n\n# a note\n", "/srv/runs.db"},
        {"store = ~/.local/share/adda-test/runs.db", "/home/ann/.local/share/adda-test/runs.db"},
        {"store = service=lab host=x\n", "service=lab host=x"},
        // Quotes around the whole value are left out; inside a value they are its own.
        {"store = \"/srv/quoted.db\"\n", "/srv/quoted.db"},
        {"store = ' /srv/spaced.db '\n", " /srv/spaced.db "},
        {"store = host=lab application_name='a b'\n", "host=lab application_name='a b'"},
        {"store = \"~/runs.db\"\n", "/home/ann/runs.db"},
        // A file an editor saved with a byte order mark before its first line, as a limit
        // set's file may be.
        {"\xEF\xBB\xBFstore = /srv/marked.db\n", "/srv/marked.db"},
    };
    for (const Case& c : cases) {
        write(c.text);
        StoreConfig config;
        std::string error;
        bool misuse = true;
        EXPECT_TRUE(read_store_config(path_, "/home/ann", config, error, misuse)) << error;
        EXPECT_FALSE(misuse);
        EXPECT_EQ(config.store, c.store) << c.text;
    }
}

TEST_F(StoreConfigTest, ALineNotUnderstoodIsOneLineNamingIt) {
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"store /var/lib/runs.db\n", "line 1: not KEY = VALUE"},
        {"# note\nstor = /x.db\n",
         "line 2: unknown key 'stor' (the keys are store, outbox, limits, station, part, lot, "
         "operator, serial_pattern, reports, start, bell, samples and duration)"},
        {"store =\n", "line 1: store needs a value"},
        {"store = \"\"\n", "line 1: store needs a value"},
        {"store = /a.db\n# note\nstore = /b.db\n",
         "line 3: store is given again (first on line 1): give it once"},
        {"store = \"/a.db\n", "line 1: the quote that begins store's value does not end it"},
        {"limits = 'a'b'\n", "line 1: the quote that begins limits's value does not end it"},
        // A file's name is read up to a NUL byte: this store's file of ends would be the store
        // itself, emptied and removed once its runs were written back.
        {std::string("store = /srv/runs.db\0x\n", 23), "line 1: holds a NUL byte"},
        {std::string("# a\0note\nstation = a\n", 21), "line 1: holds a NUL byte"},
    };
    for (const Case& c : cases) {
        write(c.text);
        StoreConfig config;
        std::string error;
        bool misuse = false;
        EXPECT_FALSE(read_store_config(path_, "/home/ann", config, error, misuse));
        EXPECT_TRUE(misuse);
        EXPECT_EQ(error, path_ + " " + c.error);
        EXPECT_EQ(config.store, "");
    }
    write("store = ~/runs.db\n");
    StoreConfig config;
    std::string error;
    bool misuse = false;
    EXPECT_FALSE(read_store_config(path_, "", config, error, misuse));
    EXPECT_EQ(error, path_ + " line 1: '~/' needs a home folder (HOME)");
}

// The panel's keys: the unit's names, its serials' pattern, its reports' folder, how a set
// starts, the bell, the run's length.
TEST_F(StoreConfigTest, ThePanelsKeysAreRead) {
    write(
        "station = Line 2 bench 3\npart = 'ADDA-12'\nlot = L2027-01\noperator = ~/ann\n"
        "serial_pattern = \"SN[0-9]{4}\"\nreports = ~/reports\nstart = auto\nbell = off\n"
        "duration = 15m\n");
    StoreConfig config;
    std::string error;
    bool misuse = true;
    ASSERT_TRUE(read_store_config(path_, "/home/ann", config, error, misuse, station_value_check))
        << error;
    EXPECT_EQ(config.station, "Line 2 bench 3");
    EXPECT_EQ(config.part, "ADDA-12");
    EXPECT_EQ(config.lot, "L2027-01");
    // "~/" is a folder's alone: a name is as written.
    EXPECT_EQ(config.operator_name, "~/ann");
    EXPECT_EQ(config.serial_pattern, "SN[0-9]{4}");
    EXPECT_EQ(config.reports, "/home/ann/reports");
    EXPECT_TRUE(config.start_auto);
    EXPECT_FALSE(config.bell);
    EXPECT_EQ(config.duration, "15m");
    EXPECT_EQ(config.samples, "");
    // Left out: a set starts on Enter, the bell rings.
    write("start = key\nsamples = 500\n");
    StoreConfig defaults;
    ASSERT_TRUE(
        read_store_config(path_, "/home/ann", defaults, error, misuse, station_value_check));
    EXPECT_FALSE(defaults.start_auto);
    EXPECT_TRUE(defaults.bell);
    EXPECT_EQ(defaults.samples, "500");
}

// A bad value is the file's one line, naming its line and key, and nothing of the file is
// taken: not even the good keys before it.
TEST_F(StoreConfigTest, ABadValueIsOneLineNamingTheKeyAndNothingIsTaken) {
    struct Case {
        std::string line;
        std::string error;  // after "PATH line 2: "
    };
    const Case cases[] = {
        {"start = now", "start: 'now' is not auto or key"},
        {"start = AUTO", "start: 'AUTO' is not auto or key"},
        {"bell = yes", "bell: 'yes' is not on or off"},
        {"serial_pattern = SN[0-9", "serial_pattern 'SN[0-9': Unmatched [, [^, [:, [., or [="},
        {"serial_pattern = SN)",
         "serial_pattern 'SN)': a ')' closes no '(' (write \\) for the "
         "character)"},
        {"samples = 0", "samples: '0' is not a count from 1 to 1000000"},
        {"samples = 1e3", "samples: '1e3' is not a count from 1 to 1000000"},
        {"duration = 9d",
         "duration: '9d' is not a time above 0 and at most 168h: seconds, or a "
         "number with s, m or h"},
        {"operator = '   '", "operator: '   ' is only spaces: give a name"},
        {"lot = L\x01", "lot: 'L\\x01' is not 1 to 64 printable characters"},
        {"station = " + std::string(65, 's'),
         "station: '" + std::string(64, 's') + "'... is not 1 to 64 printable characters"},
        {"reports =", "reports needs a value"},
    };
    for (const Case& c : cases) {
        write("store = /srv/runs.db\n" + c.line + "\n");
        StoreConfig config;
        config.store = "untouched";
        std::string error;
        bool misuse = false;
        EXPECT_FALSE(
            read_store_config(path_, "/home/ann", config, error, misuse, station_value_check))
            << c.line;
        EXPECT_TRUE(misuse);
        EXPECT_EQ(error, path_ + " line 2: " + c.error);
        EXPECT_EQ(config.store, "untouched");
    }
    write("samples = 100\n# the soak\nduration = 8h\n");
    StoreConfig config;
    std::string error;
    bool misuse = false;
    EXPECT_FALSE(read_store_config(path_, "/home/ann", config, error, misuse, station_value_check));
    EXPECT_EQ(error, path_ +
                         " line 3: samples and duration are both given (the other on line 1): "
                         "give one");
}

// The command line's own stand; the file fills in what it leaves out, and a length only when it
// gives none.
TEST(PrefillFromConfig, TheCommandLineStandsTheFileFillsTheRest) {
    StoreConfig config;
    config.operator_name = "ann";
    config.station = "bench-3";
    config.part = "ADDA-12";
    config.lot = "L1";
    config.samples = "500";
    RunOptions run;
    run.operator_name = "bob";
    run.lot = "L9";
    prefill_from_config(config, run);
    EXPECT_EQ(run.operator_name, "bob");
    EXPECT_EQ(run.station, "bench-3");
    EXPECT_EQ(run.part, "ADDA-12");
    EXPECT_EQ(run.lot, "L9");
    EXPECT_EQ(run.samples, 500U);
    EXPECT_FALSE(run.duration_s);

    RunOptions timed;
    timed.duration_s = 60.0;
    prefill_from_config(config, timed);
    EXPECT_FALSE(timed.samples);
    EXPECT_EQ(timed.duration_s, 60.0);

    config.samples.clear();
    config.duration = "15m";
    RunOptions plain;
    prefill_from_config(config, plain);
    EXPECT_EQ(plain.duration_s, 900.0);
    EXPECT_FALSE(plain.samples);
}

TEST_F(StoreConfigTest, AFileThatIsNotThereSaysNothingOneThatCannotBeReadIsAnError) {
    StoreConfig config;
    std::string error;
    bool misuse = true;
    EXPECT_TRUE(read_store_config(dir_.path() + "/none.conf", "/home/ann", config, error, misuse));
    EXPECT_EQ(config.store, "");
    // A folder in the file's place cannot be read as one, whoever runs the test.
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    EXPECT_FALSE(read_store_config(path_, "/home/ann", config, error, misuse));
    EXPECT_FALSE(misuse);
    EXPECT_EQ(error, path_ + ": Is a directory");
}

// Only a regular file is read, and no more of it than a configuration file holds: a FIFO is
// never waited on, /dev/zero never read into memory.
TEST_F(StoreConfigTest, AFifoADeviceOrAHugeFileIsNoConfiguration) {
    const std::string fifo = dir_.path() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string huge = dir_.path() + "/huge.conf";
    std::ofstream(huge) << "# " << std::string(64 * 1024, 'x') << "\nstore = /x.db\n";
    const struct {
        std::string path;
        std::string error;
        bool misuse;
    } cases[] = {
        {fifo, fifo + ": is a FIFO, not a file", false},
        {"/dev/zero", "/dev/zero: is a device, not a file", false},
        {huge, huge + ": is larger than 64 KiB: not a configuration file", true},
    };
    alarm(20);  // an open or a read that waits ends the test
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        StoreConfig config;
        std::string error;
        bool misuse = !c.misuse;
        EXPECT_FALSE(read_store_config(c.path, "/home/ann", config, error, misuse));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(misuse, c.misuse);
        EXPECT_EQ(config.store, "");
    }
    alarm(0);
}

// The file is read through the host's calls: a read the host fails (a disk error, a signal
// that is not retried) is the file's one-line error, not a configuration.
TEST_F(StoreConfigTest, AReadThatFailsIsTheFilesError) {
    write("store = /file.db\n");
    for (const int err : {EIO, EACCES}) {
        StoreConfig config;
        std::string error;
        bool misuse = true;
        RecordingHostCalls host;
        host.fail("read", err);
        EXPECT_FALSE(read_store_config(path_, "/home/ann", config, error, misuse));
        EXPECT_FALSE(misuse);
        EXPECT_EQ(error, path_ + ": " + std::strerror(err));
        EXPECT_EQ(config.store, "");
    }
}

TEST(StoreTarget, TheCommandLineThenTheEnvironmentThenTheFile) {
    struct Case {
        const char* option;
        std::map<std::string, std::string> environment;
        const char* file;
        const char* target;
    };
    const Case cases[] = {
        {"", {}, "", ""},
        {"", {}, "/file.db", "/file.db"},
        {"", {{"ADDA_TEST_STORE", "/env.db"}}, "/file.db", "/env.db"},
        {"/option.db", {{"ADDA_TEST_STORE", "/env.db"}}, "/file.db", "/option.db"},
        // Set and empty: no store for this run, whatever the file says.
        {"", {{"ADDA_TEST_STORE", ""}}, "/file.db", ""},
    };
    for (const Case& c : cases) {
        StoreConfig config;
        config.store = c.file;
        EXPECT_EQ(store_target(c.option, Environment{c.environment}, config), c.target);
    }
}

TEST(StoreConfigPath, TheEnvironmentsOrTheInstalledOne) {
    EXPECT_EQ(store_config_path(Environment{{{"ADDA_TEST_CONFIG", "/tmp/x.conf"}}}), "/tmp/x.conf");
    const std::string installed = store_config_path(Environment{});
    EXPECT_NE(installed.find("/adda-test/store.conf"), std::string::npos) << installed;
    EXPECT_EQ(store_config_path(Environment{{{"ADDA_TEST_CONFIG", ""}}}), installed);
}

}  // namespace
}  // namespace adda

namespace adda {
namespace {

TEST(StoreTargetKind, AServerIsNamedInLibpqsSyntaxAnythingElseIsAFile) {
    const std::pair<const char*, bool> cases[] = {
        {"runs.db", false},
        {"/var/lib/adda-test/runs.db", false},
        {"./a=b.db", false},
        // An '=' before any '/' is a connection string's, read or not: never a file's name.
        {"host=127.0.0.1 password=X user", true},
        {"host='lab dbname=results", true},
        {"a=b/c.db", true},
        {"postgresql://lab.example/results", true},
        {"postgres://u@lab/results?sslmode=require", true},
        {"service=lab", true},
        {"host=lab dbname=results connect_timeout=2", true},
    };
    for (const auto& [target, server] : cases) {
        EXPECT_EQ(is_server_target(target), server) << target;
    }
}

// Every key libpq itself shows as stars is a secret, in a URI's query as in key=value pairs.
TEST(ShownTarget, NoKeyLibpqKeepsSecretIsShown) {
    for (const char* target :
         {"host=lab sslpassword=ssl-9 dbname=results password=pw-9",
          "postgresql://tech:pw-9@lab/results?sslpassword=ssl-9&sslmode=require"}) {
        SCOPED_TRACE(target);
        const std::string shown = shown_target(target);
        EXPECT_EQ(shown.find("pw-9"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("ssl-9"), std::string::npos) << shown;
        EXPECT_NE(shown.find("host=lab"), std::string::npos) << shown;
        EXPECT_NE(shown.find("dbname=results"), std::string::npos) << shown;
    }
}

// What the command line keeps in the process's memory, which any local user reads: the target
// without its secrets, in its own form and never longer than the word it was given in.
TEST(TargetWithoutSecrets, TheCommandLineKeepsTheTargetAndLosesItsSecrets) {
    const struct {
        const char* target;
        const char* shown;
    } cases[] = {
        {"postgresql://tech:pw-9@lab:5433/results?sslpassword=ssl-9&sslmode=require",
         "postgresql://tech@lab:5433/results?sslmode=require"},
        {"postgres://tech:pw-9@lab/results?password=pw-9", "postgres://tech@lab/results"},
        {"postgresql://lab/results?pass%77ord=pw-9", "postgresql://lab/results"},
        {"host=lab password=pw-9 dbname=results sslpassword='s s-9'", "dbname=results host=lab"},
        {"postgresql://tech@lab/results", "postgresql://tech@lab/results"},
        {"host=lab dbname=results", "host=lab dbname=results"},
        {"/var/lib/adda-test/runs.db", "/var/lib/adda-test/runs.db"},
        {"host='lab password=pw-9", "xxxxxxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_without_secrets(c.target, std::strlen(c.target)), c.shown);
    }
    // As many pairs as fit where the target was written.
    EXPECT_EQ(target_without_secrets("host=lab password=pw-9 dbname=results", 10), "host=lab");
}

TEST(TargetWithoutSecrets, ASecretIsBlankedInTheArgumentsOnlyWhereTheyNameTheStore) {
    std::vector<std::string> words{"adda_test",
                                   "--card",
                                   "2:0.0,hang=0",
                                   "--store",
                                   "postgresql://tech:pw-9@lab/results",
                                   "--serial",
                                   "host=lab password=kept",
                                   "--store=host=lab password=pw-9",
                                   "--",
                                   "--store=host=lab password=after"};
    std::vector<std::vector<char>> memory;
    std::vector<char*> argv;
    for (const std::string& word : words) {
        memory.emplace_back(word.begin(), word.end());
        memory.back().push_back('\0');
    }
    for (auto& word : memory) {
        argv.push_back(word.data());
    }
    blank_target_secrets(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> seen(argv.begin(), argv.end());
    // The rest of the word is spaces.
    const auto padded = [&words](std::size_t n, const std::string& text) {
        return text + std::string(words[n].size() - text.size(), ' ');
    };
    EXPECT_EQ(seen[2], "2:0.0,hang=0");
    EXPECT_EQ(seen[4], padded(4, "postgresql://tech@lab/results"));
    EXPECT_EQ(seen[6], "host=lab password=kept") << "not the store's target";
    EXPECT_EQ(seen[7], padded(7, "--store=host=lab"));
    EXPECT_EQ(seen[9], "--store=host=lab password=after") << "past --";
    for (std::size_t n = 0; n < words.size(); ++n) {
        EXPECT_EQ(seen[n].size(), words[n].size()) << "each word keeps its length";
    }
}

TEST(ShownTarget, NeverHoldsThePassword) {
    const std::string uri = shown_target("postgresql://tech:pw-1@lab:5433/results?sslmode=require");
    for (const char* part :
         {"user=tech", "host=lab", "port=5433", "dbname=results", "sslmode=require"}) {
        EXPECT_NE(uri.find(part), std::string::npos) << uri;
    }
    EXPECT_EQ(uri.find("pw-1"), std::string::npos) << uri;
    const std::string pairs = shown_target("host=lab password='a b\\'c' dbname=results");
    EXPECT_EQ(pairs.find("a b"), std::string::npos) << pairs;
    EXPECT_EQ(pairs.find("password"), std::string::npos) << pairs;
    EXPECT_NE(pairs.find("host=lab"), std::string::npos) << pairs;
    // A value with a space is quoted, as libpq reads it back.
    EXPECT_NE(shown_target("host=lab application_name='two words'").find("'two words'"),
              std::string::npos);
    EXPECT_EQ(shown_target("/var/lib/adda-test/runs.db"), "/var/lib/adda-test/runs.db");
    // A URI libpq cannot read is never shown, nor opened: its text may hold the password.
    const std::string bad = "postgresql://tech:pw-9@[lab/results";
    EXPECT_TRUE(is_server_target(bad));
    EXPECT_FALSE(readable_server_target(bad));
    EXPECT_EQ(shown_target(bad).find("pw-9"), std::string::npos);
    TempDir dir("adda-target");
    std::string error;
    EXPECT_EQ(open_store({bad, dir.path() + "/outbox.db"}, error), nullptr);
    EXPECT_EQ(error.find("pw-9"), std::string::npos) << error;
    EXPECT_NE(error.find("check its syntax"), std::string::npos) << error;
}

}  // namespace
}  // namespace adda
