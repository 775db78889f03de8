// SPDX-License-Identifier: GPL-2.0-or-later
// The report file of a run: the started report in place before the first reading, the final one
// over it, each by rename, and nothing left beside it.
#include "host/report_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace adda {

namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

}  // namespace

TEST(ReplacedReport, TheStartedReportStandsUntilTheFinalOneReplacesIt) {
    TempDir dir("adda-report");
    const std::string path = dir.path() + "/report.xml";
    std::ofstream(path) << "an older run's PASS\n";
    ReplacedReport report("--junit", path);
    std::string error;
    ASSERT_TRUE(report.start("started\n", error)) << error;
    EXPECT_EQ(contents(path), "started\n");
    ASSERT_TRUE(report.finish("final\n", error)) << error;
    EXPECT_EQ(contents(path), "final\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"});
}

TEST(ReplacedReport, AReportThatCannotBePutInPlaceIsKnownAtTheStart) {
    TempDir dir("adda-report");
    const std::string missing = dir.path() + "/no/report.xml";
    std::string error;
    EXPECT_FALSE(ReplacedReport("--junit", missing).start("started\n", error));
    EXPECT_EQ(error, "--junit: cannot write a new file beside '" + missing +
                         "': No such file or directory");
    const std::string folder = dir.path() + "/report.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_FALSE(ReplacedReport("--html", folder).start("started\n", error));
    EXPECT_EQ(error, "--html: '" + folder + "' is a directory, not a file");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"}) << "nothing left";
}

// A rename replaces the entry itself: a link (to anything) or a FIFO in FILE's place is refused
// before anything is written beside it, and stays as it was, at the start and at the end.
TEST(ReplacedReport, NoReportTakesThePlaceOfALinkOrAFifo) {
    TempDir dir("adda-report");
    const std::string target = dir.path() + "/target";
    std::ofstream(target) << "kept\n";
    const std::string link = dir.path() + "/link.xml";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir.path() + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        std::string path;
        std::string says;
    } cases[] = {
        {link, "is a symbolic link: name the file itself"},
        {fifo, "is a FIFO, not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(ReplacedReport("--junit", c.path).start("started\n", error));
        EXPECT_EQ(error, "--junit: '" + c.path + "' " + c.says);
        EXPECT_FALSE(ReplacedReport("--junit", c.path).finish("final\n", error));
        struct stat st {};
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.path == link);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.path == fifo);
    }
    std::vector<std::string> names = names_in(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo.xml", "link.xml", "target"}))
        << "no report beside them";
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
}

// Only what a report could have been renamed over is taken away: this user's regular file.
TEST(ReplacedReport, AnOlderReportIsRemovedOnlyWhereAReportCouldHaveReplacedIt) {
    TempDir dir("adda-report");
    const std::string file = dir.path() + "/old.xml";
    std::ofstream(file) << "an older run's PASS\n";
    const std::string link = dir.path() + "/link.xml";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    const std::string fifo = dir.path() + "/fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string folder = dir.path() + "/folder.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct {
        std::string path;
        bool removed;
    } cases[] = {
        {link, false}, {fifo, false}, {folder, false}, {dir.path() + "/none.xml", false},
        {"", false},   {file, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(remove_older_report(c.path), c.removed);
        struct stat st {};
        EXPECT_EQ(lstat(c.path.c_str(), &st) == 0,
                  !c.removed && c.path != dir.path() + "/none.xml" && !c.path.empty());
    }
}

TEST(ReplacedReport, StandardOutputTakesTheFinalReportAlone) {
    ReplacedReport none("--junit", "");
    std::string error;
    EXPECT_FALSE(none.wanted());
    EXPECT_TRUE(none.start("x", error));
    EXPECT_TRUE(none.finish("x", error));
    ReplacedReport out("--junit", "-");
    EXPECT_TRUE(out.on_stdout());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(out.start("started\n", error));
    EXPECT_TRUE(out.finish("final\n", error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "final\n");
}

}  // namespace adda
