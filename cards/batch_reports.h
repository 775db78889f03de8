// SPDX-License-Identifier: GPL-2.0-or-later
// A batch's reports: one JUnit document with a testsuite a card (--junit), and one page with a
// row and a section a card (--html), made of each card's outcome. Each card's process writes
// its own reports into a folder of the batch's, which goes once the batch's are written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cards/batch_outcome.h"
#include "host/report_file.h"

namespace adda {

// A folder for the cards' own reports that a batch of this user's left under TMPDIR when it was
// ended before it could remove it (SIGKILL, a power cut): its path and the batch's process id.
struct LeftBatchFolder {
    std::string path;
    long pid = 0;
};

// The folders earlier batches left, whose processes are gone (a batch still running is not
// listed); and the line that says one.
std::vector<LeftBatchFolder> left_batch_folders();
std::string left_batch_folder_line(const LeftBatchFolder& left);

class BatchReports {
  public:
    BatchReports(const BatchFacts& facts, const std::string& junit_path,
                 const std::string& html_path);
    BatchReports(const BatchReports&) = delete;
    BatchReports& operator=(const BatchReports&) = delete;
    // The cards' own reports, and the folder, go.
    ~BatchReports();

    // In a card's process: the folder and the cards' reports are the batch's to remove.
    void leave_to_the_batch() {
        folder_.clear();
        card_files_.clear();
    }

    // Makes the folder the cards write their own reports to (under TMPDIR, named with the
    // batch's process id, so that a later batch can tell one left behind), when a report is
    // asked for; false with error.
    bool make_folder(std::string& error);
    // Where card index writes its own JUnit report and page; "" where none is asked for.
    std::string card_junit_path(std::size_t index) const;
    std::string card_page_path(std::size_t index) const;

    // Until the cards end, reports that say the batch has not finished stand in FILE's place;
    // a line on stderr where they cannot be put there.
    void start(const std::vector<BatchCard>& cards);
    // The card's part of each report, from its outcome: its own report where its process wrote
    // one to its end, else the one the batch makes of its outcome.
    void add(std::size_t index, const CardOutcome& card);
    // Puts the batch's reports in place; false, after a line on stderr, where one could not be.
    bool finish(Verdict verdict);

  private:
    void add_suite(std::size_t index, const CardOutcome& card);
    void add_section(std::size_t index, const CardOutcome& card);

    const BatchFacts& facts_;
    ReplacedReport junit_;
    ReplacedReport page_;
    std::string folder_;
    std::vector<std::string> card_files_;
    std::string suites_;
    std::string rows_;
    std::string sections_;
};

}  // namespace adda
