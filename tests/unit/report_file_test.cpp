// SPDX-License-Identifier: GPL-2.0-or-later
// The report file of a run: the started report in place before the first reading, the final one
// over it, each by rename, and nothing left beside it.
#include "backends/linux/report_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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
    EXPECT_EQ(error, "--html: cannot write '" + folder + "': Is a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"}) << "nothing left";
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
