// SPDX-License-Identifier: GPL-2.0-or-later
// The report file of a run: the started report in place before the first reading, the final one
// over it, each by rename, and nothing left beside it.
#include "host/report_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/recording_host_calls.h"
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
    EXPECT_EQ(error, "--junit: cannot write '" + missing + "': the folder '" + dir.path() +
                         "/no' does not exist");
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

// The name is looked at again just before the rename: a FIFO (or a link) that another program
// put there while the report was written stays where it is, and nothing is left beside it.
TEST(ReplacedReport, AFifoPutInPlaceWhileTheReportIsWrittenIsLeftAsItIs) {
    TempDir dir("adda-report");
    const std::string path = dir.path() + "/report.xml";
    std::ofstream(path) << "an older run's PASS\n";
    RecordingHostCalls host;
    host.after("fsync file", [&] {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    });
    std::string error;
    EXPECT_FALSE(write_file_by_rename("--junit", path, "final\n", error));
    EXPECT_EQ(error, "--junit: '" + path + "' is a FIFO, not a file");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    EXPECT_EQ(host.calls_of({"rename"}), std::vector<std::string>{});
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"});
}

// As the kernel's protected_regular: in a sticky folder anyone may write, a report that belongs
// to neither the caller nor the folder's owner is another user's, and root is refused it too.
TEST(ReplacedReport, AnotherUsersReportInAStickyFolderIsRefusedEvenToRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the report and the folder to other users";
    }
    constexpr uid_t kOther = 65534;
    constexpr uid_t kFolderOwner = 65533;
    struct Case {
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t report_owner;
        bool replaced;
    };
    const Case cases[] = {
        {01777, 0, kOther, false},                  // /tmp: another user's report
        {01777, kFolderOwner, kOther, false},       // nor the folder owner's
        {01777, kFolderOwner, kFolderOwner, true},  // the folder owner's own
        {01777, kFolderOwner, 0, true},             // the caller's own
        {00777, 0, kOther, true},                   // not sticky
        {01775, 0, kOther, true},                   // sticky, but only its group writes it
    };
    for (const Case& c : cases) {
        TempDir dir("adda-report");
        const std::string path = dir.path() + "/report.xml";
        std::ofstream(path) << "another run's report\n";
        ASSERT_EQ(chown(path.c_str(), c.report_owner, c.report_owner), 0);
        ASSERT_EQ(chown(dir.path().c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.folder_mode), 0);
        std::string error;
        ReplacedReport report("--junit", path);
        const std::string what = "folder " + std::to_string(c.folder_mode) + " of " +
                                 std::to_string(c.folder_owner) + ", report of " +
                                 std::to_string(c.report_owner);
        EXPECT_EQ(report.start("started\n", error), c.replaced) << what;
        EXPECT_EQ(report.finish("final\n", error), c.replaced) << what;
        if (c.replaced) {
            EXPECT_EQ(contents(path), "final\n") << what;
        } else {
            EXPECT_EQ(error, "--junit: cannot write '" + path + "': Operation not permitted");
            EXPECT_EQ(contents(path), "another run's report\n") << what;
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"}) << what;
    }
}

// A name as long as a file name may be (NAME_MAX, 255) has no room for ".NAME.XXXXXX" beside
// it: the new file takes a shorter name, and the report is written all the same.
TEST(ReplacedReport, AReportWithTheLongestNameIsWrittenAllTheSame) {
    TempDir dir("adda-report");
    for (const std::size_t length : {247, 248, 250, 255}) {
        const std::string name(length, 'r');
        const std::string path = dir.path() + "/" + name;
        std::string error;
        ReplacedReport report("--junit", path);
        ASSERT_TRUE(report.start("started\n", error)) << length << ": " << error;
        ASSERT_TRUE(report.finish("final\n", error)) << length << ": " << error;
        EXPECT_EQ(contents(path), "final\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name}) << "nothing left beside it";
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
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

// Each step is on the disk before the next is taken: the report's bytes before its name, and
// its name (the report's folder) after the rename, so that after a power loss at any point the
// older report or the whole new one stands.
TEST(ReplacedReport, TheReportReachesTheDiskBeforeItsNameAndItsNameAfterTheRename) {
    TempDir dir("adda-report");
    const std::string path = dir.path() + "/report.xml";
    std::ofstream(path) << "an older run's PASS\n";
    RecordingHostCalls host;
    std::string error;
    ASSERT_TRUE(write_file_by_rename("--junit", path, "final\n", error)) << error;
    const std::vector<std::string> steps{"write", "fsync file", "rename", "fsync folder"};
    EXPECT_EQ(host.calls_of(steps), steps);
    struct stat folder {};
    ASSERT_EQ(stat(dir.path().c_str(), &folder), 0);
    EXPECT_EQ(host.folders_synced(), std::vector<ino_t>{folder.st_ino});
    EXPECT_EQ(contents(path), "final\n");
}

// A step that fails (a full disk, a failing disk): the line names the file and the reason, as
// the program shows it, and nothing is left beside the report. Up to the rename the older
// report stands as it was; a folder that cannot be synced after it fails the report too, but a
// file system that cannot sync a folder at all (EINVAL) is no failure.
TEST(ReplacedReport, AStepThatFailsLeavesNoNewFileAndSaysWhy) {
    const std::string older = "an older run's PASS\n";
    const struct {
        const char* call;
        int err;
        const char* reason;  // null: the report is written
        bool replaced;       // the new report stands at the name
    } cases[] = {
        {"write", ENOSPC, "No space left on device", false},
        {"fsync file", ENOSPC, "No space left on device", false},
        {"fsync file", EIO, "Input/output error", false},
        {"rename", ENOSPC, "No space left on device", false},
        {"fsync folder", EIO, "Input/output error", true},
        {"fsync folder", EINVAL, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.err));
        TempDir dir("adda-report");
        const std::string path = dir.path() + "/report.xml";
        std::ofstream(path) << older;
        RecordingHostCalls host;
        host.fail(c.call, c.err);
        std::string error;
        EXPECT_EQ(write_file_by_rename("--junit", path, "final\n", error), c.reason == nullptr);
        EXPECT_EQ(error,
                  c.reason == nullptr ? "" : "--junit: cannot write '" + path + "': " + c.reason);
        EXPECT_EQ(contents(path), c.replaced ? "final\n" : older);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"});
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

// A unit's reports in the station's folder of reports: its serial escaped, never refused, so
// that no serial leads a report out of the folder, hides it, or puts a control character in a
// name; two serials never share a name.
TEST(UnitReports, TheSerialIsEscapedIntoANameOfTheFolder) {
    const std::string uuid = "0b6f6c1e-8f4a-4c1d-9a7e-2f1d3c4b5a69";
    struct Case {
        std::string serial;
        std::string name;
    };
    const Case cases[] = {
        {"SN0042", "SN0042"},
        {"A B-12_x+y:z", "A B-12_x+y:z"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
        {"LOT/7", "LOT%2F7"},
        {".hidden", "%2Ehidden"},
        {"a.b", "a.b"},
        {"50%", "50%25"},
        {"50%25", "50%2525"},  // not the name of "50%"
        {std::string("A\tB\x7F\xC3\xA9"), "A%09B%7F%C3%A9"},
        {"-rf", "-rf"},  // under DIR/: never an option
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial_file_name(c.serial), c.name) << c.serial;
        const UnitReportPaths paths = unit_report_paths("/srv/reports", c.serial, uuid);
        EXPECT_EQ(paths.html, "/srv/reports/" + c.name + "-" + uuid + ".html");
        EXPECT_EQ(paths.xml, "/srv/reports/" + c.name + "-" + uuid + ".xml");
        // One name in the folder itself.
        EXPECT_EQ(paths.html.find('/', std::string("/srv/reports/").size()), std::string::npos);
    }
    EXPECT_EQ(unit_report_paths("/srv/reports//", "SN1", uuid).xml,
              "/srv/reports/SN1-" + uuid + ".xml");
    EXPECT_EQ(unit_report_paths("/", "SN1", uuid).html, "/SN1-" + uuid + ".html");
    EXPECT_EQ(unit_report_paths("out", "SN1", uuid).html, "out/SN1-" + uuid + ".html");
}

TEST(UnitReports, TheFolderIsCheckedBeforeAnyReportIsWritten) {
    TempDir dir{"adda-reports"};
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "x";
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(dir.path().c_str(), link.c_str()), 0);
    std::string error;
    EXPECT_TRUE(check_report_folder(dir.path(), error)) << error;
    EXPECT_TRUE(check_report_folder(link, error)) << error;
    EXPECT_FALSE(check_report_folder(file, error));
    EXPECT_EQ(error, "reports: '" + file + "' is not a folder");
    EXPECT_FALSE(check_report_folder(dir.path() + "/none", error));
    EXPECT_EQ(error, "reports: '" + dir.path() + "/none': No such file or directory");
    // A folder this user may not write in, whoever runs the test.
    RecordingHostCalls host;
    host.fail("faccessat", EACCES);
    EXPECT_FALSE(check_report_folder(dir.path(), error));
    EXPECT_EQ(error, "reports: cannot write in '" + dir.path() + "': Permission denied");
}

}  // namespace adda

namespace adda {

// A file written in pieces (--export-to) is put in place whole once every piece is written;
// a writer that gives up, or a piece that cannot be written, leaves the file as it was and
// nothing beside it.
TEST(WriteFileByRename, PiecesArePutInPlaceOnlyWhenAllAreWritten) {
    TempDir dir("adda-pieces");
    const std::string path = dir.path() + "/runs.csv";
    std::ofstream(path) << "the older export\n";
    struct Case {
        const char* what;
        bool writer_ends;  // the writer gives up after its first piece
        const char* expected;
    };
    const Case cases[] = {
        {"a writer that gives up", true, "the older export\n"},
        {"every piece written", false, "a\nb\nc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const bool written = write_file_by_rename(
            "--export-to", path,
            [&](const PieceWriter& put) {
                if (!put("a\n")) {
                    return false;
                }
                if (c.writer_ends) {
                    error = "the store went away";
                    return false;
                }
                return put("b\n") && put("c\n");
            },
            error);
        EXPECT_EQ(written, !c.writer_ends);
        EXPECT_EQ(error, c.writer_ends ? "the store went away" : "");
        EXPECT_EQ(contents(path), c.expected);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"runs.csv"});
    }
}

}  // namespace adda
