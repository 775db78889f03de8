// SPDX-License-Identifier: GPL-2.0-or-later
// A report file that always tells the truth about the last run: a started report goes in place
// before the first reading, and the final one replaces it at the end, each written to a new file
// beside it and renamed over it, so that a reader sees one whole report and never an older run's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace adda {

// Writes text to a new file in path's folder, syncs it, renames it to path and syncs the
// folder, so that a reader, also after a power loss, sees the old file or the whole new one. False,
// with a one-line reason that begins with option
// ("--junit: ...") in error, when it cannot, or when path is there and is not a regular file
// (replaceable_by_rename), looked at before anything is made and again before the rename.
bool write_file_by_rename(const char* option, const std::string& path, std::string_view text,
                          std::string& error);

// The same, the text written in pieces: write is handed put, which writes a piece and says
// whether it was written; a false from write (with error set by it) leaves path as it was, as
// does a piece that could not be written. The file is never held whole.
using PieceWriter = std::function<bool(std::string_view piece)>;
bool write_file_by_rename(const char* option, const std::string& path,
                          const std::function<bool(const PieceWriter& put)>& write,
                          std::string& error);

// Removes the file at path that an earlier run left, so that it cannot stand for a run whose
// report could not be written: only a regular file of this user's, one that a report could have
// been renamed over (never a symbolic link, a folder, a device or a FIFO, nor another user's
// file). True when a file was removed.
bool remove_older_report(const std::string& path);

// The report of one run, named by an option ("--junit FILE"). A FILE of "-" is standard
// output, which takes the final report alone: a stream cannot be replaced. When the run's
// report cannot be put in place and no report of this run stands there yet (the started report),
// an older file under the name is removed (remove_older_report), and error says so.
class ReplacedReport {
  public:
    ReplacedReport(const char* option, std::string path)
        : option_(option), path_(std::move(path)) {}

    bool wanted() const { return !path_.empty(); }
    bool on_stdout() const { return path_ == "-"; }

    // Puts the started report in place of FILE before the first reading: it proves at once that
    // the rename over FILE works (a sticky folder, another user's file), and it is what stands
    // when the run never ends (SIGKILL, a crash, a power loss). Nothing for standard output.
    bool start(std::string_view text, std::string& error);
    // Puts the final report in place (or writes it to standard output).
    bool finish(std::string_view text, std::string& error);

  private:
    // After a report could not be written: no older run's report is left to stand for this one.
    void remove_older(std::string& error) const;

    const char* option_;
    std::string path_;
    bool started_ = false;  // this run's started report stands at path
};

// The reports of one unit in a folder of reports (the configuration's reports = DIR):
// DIR/SERIAL-UUID.html (its page, as --html writes it) and DIR/SERIAL-UUID.xml (its JUnit
// report, as --junit writes it), each put in place as ReplacedReport puts any report, with
// SERIAL as serial_file_name() writes it.
struct UnitReportPaths {
    std::string html;
    std::string xml;
};
UnitReportPaths unit_report_paths(const std::string& dir, std::string_view serial,
                                  std::string_view uuid);

// A serial as a file's name holds it, escaped rather than refused (a serial is the unit's, as
// its label reads): each '/', '%', byte that is not printable ASCII (a control character, a
// byte of UTF-8) and a '.' that begins it is written %XX, two upper-case hexadecimal digits;
// every other character is itself. Two serials never give one name.
std::string serial_file_name(std::string_view serial);

// Whether dir can take reports: a folder (a link to one is one), that this user may write
// and enter. False with one line ("reports: 'DIR' is not a folder"; "reports: cannot write in
// 'DIR': Permission denied"): a report's folder is never made for it, a typo is told at once.
bool check_report_folder(const std::string& dir, std::string& error);

}  // namespace adda
