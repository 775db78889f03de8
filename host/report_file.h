// SPDX-License-Identifier: GPL-2.0-or-later
// A report file that always tells the truth about the last run: a started report goes in place
// before the first reading, and the final one replaces it at the end, each written to a new file
// beside it and renamed over it, so that a reader sees one whole report and never an older run's.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace adda {

// Writes text to a new file in path's folder, then renames it to path, so that a reader sees
// the old file or the whole new one. False, with a one-line reason that begins with option
// ("--junit: ...") in error, when it cannot, or when path is there and is not a regular file
// (replaceable_by_rename), looked at before anything is made and again before the rename.
bool write_file_by_rename(const char* option, const std::string& path, std::string_view text,
                          std::string& error);

// The report of one run, named by an option ("--junit FILE"). A FILE of "-" is standard
// output, which takes the final report alone: a stream cannot be replaced.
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
    const char* option_;
    std::string path_;
};

}  // namespace adda
