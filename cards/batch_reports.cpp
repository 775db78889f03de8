// SPDX-License-Identifier: GPL-2.0-or-later
#include "cards/batch_reports.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/printable.h"
#include "host/program_name.h"
#include "unattended/report_markup.h"
#include "unattended/run_outcome.h"
#include "unattended/run_page.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

// Joins the cards' results into one JUnit document and one HTML page, and looks for folders that
// earlier batches left behind. make_folder has to succeed before the card paths are used, since
// they are built on folder_. start puts unfinished versions in place, add appends a card's parts
// to suites_, rows_ and sections_, and finish wraps those strings in the document and page around
// them. The destructor then removes the card files that add noted, and the folder.
constexpr const char* kFolderPrefix = "adda-batch-";

// An empty TMPDIR counts as unset. Making a folder and looking for left ones both go through here,
// so a folder made under another TMPDIR is not found.
std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The batch's process id in a folder's name "adda-batch-PID-XXXXXX"; 0 where it is none.
long folder_pid(const std::string& name) {
    const std::string prefix = kFolderPrefix;
    if (name.rfind(prefix, 0) != 0) {
        return 0;
    }
    const std::size_t dash = name.find('-', prefix.size());
    // At most nine digits are let through, so the number cannot overflow a long, and the second
    // dash must be followed by exactly the six characters mkdtemp fills in. For
    // "adda-batch-4711-a1B2c3" the prefix is 11 long, the dash is at 15 and the size is 22, which
    // is 15 + 7.
    if (dash == std::string::npos || dash == prefix.size() || dash > prefix.size() + 9 ||
        name.size() != dash + 7) {
        return 0;
    }
    long pid = 0;
    // One character that is not a digit rejects the whole name, so a sign or a space never reaches
    // the sum. "4711" builds up as 4, 47, 471, 4711.
    for (std::size_t i = prefix.size(); i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// A file that cannot be opened gives an empty string and no error, so callers test for the file
// first.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// suites goes in unescaped, so it must already be whole testsuite elements.
std::string junit_document(const std::string& suites) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n" + suites +
           "</testsuites>\n";
}

// The batch's page: its verdict, a table of its cards and a section per card.
std::string batch_page(const std::string& head, const std::string& id, const std::string& verdict,
                       const std::string& limits, const std::string& rows,
                       const std::string& sections) {
    // Only id and limits are escaped here. head, verdict, rows and sections go in as they stand,
    // so callers must escape what they put in them.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n" + head + "<title>batch " +
           html_escaped(id) + ": " + verdict + "</title>\n</head>\n<body>\n<h1>batch " +
           html_escaped(id) + ": " + verdict + "</h1>\n<p>Limits: " + html_escaped(limits) +
           "</p>\n<table class=\"batch\">\n<tr><th>slot</th><th>serial</th><th>verdict</th>"
           "<th>reason</th></tr>\n" +
           rows + "</table>\n" + sections + "</body>\n</html>\n";
}

// A text of a card's summary, or fallback where it has none.
std::string said_or(const CardOutcome& card, const char* key, const char* fallback) {
    const std::string text = card.said(key);
    return text.empty() ? fallback : text;
}

}  // namespace

std::vector<LeftBatchFolder> left_batch_folders() {
    std::vector<LeftBatchFolder> left;
    const std::string tmp = temporary_folder();
    DIR* dir = opendir(tmp.c_str());
    if (dir == nullptr) {
        return left;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // A name that is not a batch's gives 0, and the test below drops it before kill is
        // reached: kill with pid 0 would address the caller's own process group.
        const long pid = folder_pid(name);
        // Filled by lstat, which does not follow links, so a symbolic link with a fitting name is
        // not taken for a folder.
        struct stat st {};
        std::string path = tmp;
        path += '/';
        path += name;
        // Only this user's folders, and only where the batch that made it is gone.
        if (pid <= 0 || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            // Signal 0 only asks whether the process exists. Just ESRCH means it is gone; EPERM
            // means that another user's process has the number, and the folder is then passed
            // over, as it is for any live process with that pid.
            continue;
        }
        left.push_back({path, pid});
    }
    closedir(dir);
    // readdir gives names in no set order; sorting by path makes the list the same from one call
    // to the next.
    std::sort(left.begin(), left.end(),
              [](const LeftBatchFolder& a, const LeftBatchFolder& b) { return a.path < b.path; });
    return left;
}

std::string left_batch_folder_line(const LeftBatchFolder& left) {
    return "an earlier batch (process " + std::to_string(left.pid) +
           ") ended before it could tidy up: it left " + left.path +
           ", its cards' own reports, which may be removed";
}

// facts is kept by reference, so the caller's object must outlive this one.
BatchReports::BatchReports(const BatchFacts& facts, const std::string& junit_path,
                           const std::string& html_path)
    : facts_(facts), junit_("--junit", junit_path), page_("--html", html_path) {}

// Files go before the folder because rmdir removes only an empty one. Failures are ignored, as a
// noted file may never have been written. After leave_to_the_batch both members are empty, so a
// card's process removes nothing here.
BatchReports::~BatchReports() {
    for (const std::string& file : card_files_) {
        unlink(file.c_str());
    }
    if (!folder_.empty()) {
        rmdir(folder_.c_str());
    }
}

bool BatchReports::make_folder(std::string& error) {
    // With no report asked for, folder_ stays empty, which also tells the destructor that there is
    // nothing to remove.
    if (!junit_.wanted() && !page_.wanted()) {
        return true;
    }
    std::string pattern =
        temporary_folder() + "/" + kFolderPrefix + std::to_string(getpid()) + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern itself, so the string must be
    // writable and is the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot make a folder for the cards' reports: " + std::string(std::strerror(errno));
        return false;
    }
    // Set only once the folder exists, so the destructor cannot remove one that this object did
    // not make.
    folder_ = pattern;
    return true;
}

// The name depends on the index alone, so add_suite finds the file again by asking for the same
// index: card 2 has "card-2.xml" in the folder.
std::string BatchReports::card_junit_path(std::size_t index) const {
    return junit_.wanted() ? folder_ + "/card-" + std::to_string(index) + ".xml" : "";
}

std::string BatchReports::card_page_path(std::size_t index) const {
    return page_.wanted() ? folder_ + "/card-" + std::to_string(index) + ".html" : "";
}

void BatchReports::start(const std::vector<BatchCard>& cards) {
    std::string started;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // No card has an outcome yet, so each suite is made from the batch's facts and marked as
        // running.
        RunResult result = card_result_without_report(facts_, cards[i]);
        result.running = true;
        started += junit_suite(result, i);
    }
    std::string error;
    if ((junit_.wanted() && !junit_.start(junit_document(started), error)) ||
        (page_.wanted() &&
         !page_.start(batch_page("<meta charset=\"utf-8\">\n", facts_.id, "not finished",
                                 limits_name(facts_.run.limits), "", ""),
                      error))) {
        // A failure here is told but not returned, so the caller goes on with the batch.
        print_error_line(printable(error));
    }
}

// Parts are appended in the order of the calls, whatever the index, and a second call for the same
// card would list it twice.
void BatchReports::add(std::size_t index, const CardOutcome& card) {
    if (junit_.wanted()) {
        add_suite(index, card);
    }
    if (page_.wanted()) {
        add_section(index, card);
    }
}

void BatchReports::add_suite(std::size_t index, const CardOutcome& card) {
    const std::string path = card_junit_path(index);
    // Noted before the file is known to exist, so that the destructor tries to remove it whichever
    // branch is taken.
    card_files_.push_back(path);
    // A card's process that ended by itself, with its summary, put its final testsuite in
    // place before it (or, where it could not, took away its started one).
    if (!card.given_up && !card.lost && access(path.c_str(), F_OK) == 0) {
        // Copied in as it stands: the file must hold a bare testsuite, as junit_document adds the
        // XML declaration and the outer element.
        suites_ += read_file(path);
    } else if (card.lost) {
        suites_ += junit_suite(*card.lost, index);
    } else {
        // Reached by a card that was given up, or that ended with no file in place, when there is
        // no lost result to use.
        RunResult result = card_result_without_report(facts_, card.card);
        result.error = said_or(card, "error", "did not finish");
        suites_ += junit_suite(result, index);
    }
}

void BatchReports::add_section(std::size_t index, const CardOutcome& card) {
    const std::string path = card_page_path(index);
    card_files_.push_back(path);
    // Its row: the verdict in the page's colour for it, why, and a link to its section.
    const std::string word = said_or(card, "verdict", "error");
    // A word that matches none of the three below keeps the Error colour, while the row still
    // shows the word itself.
    Verdict verdict = Verdict::Error;
    for (const Verdict v : {Verdict::Pass, Verdict::Fail, Verdict::Incomplete}) {
        if (says(word, v)) {
            verdict = v;
        }
    }
    const std::string text = card_verdict_text(card);
    // A pass whose text says more than the bare word is a marginal one. It changes the colour, and
    // the reason below.
    const bool marginal = verdict == Verdict::Pass && text != word;
    // Cuts the word and ": " off the text: with word "fail", "fail: too dry" gives "too dry". Text
    // with nothing after the colon, or without that prefix, falls back to the summary's error.
    std::string reason = text.size() > word.size() + 2 && text.rfind(word + ": ", 0) == 0
                             ? text.substr(word.size() + 2)
                             : card.said("error");
    if (marginal) {
        reason = "marginal";
    }
    // The row's link and the section's id below must be the same string, or the link leads
    // nowhere.
    const std::string section = "card-" + std::to_string(index);
    // Slot, serial, word and reason are escaped, as they are plain text and not markup.
    rows_ += "<tr><td><a href=\"#" + section + "\">" + html_escaped(card.card.slot) +
             "</a></td><td>" + html_escaped(card.card.serial.empty() ? "-" : card.card.serial) +
             "</td><td style=\"color:" + verdict_colour(verdict, marginal) +
             ";font-weight:bold\">" + html_escaped(word) + "</td><td>" + html_escaped(reason) +
             "</td></tr>\n";
    sections_ += "<section id=\"card-" + std::to_string(index) + "\">\n<h2>card " +
                 html_escaped(card.card.slot) + "</h2>\n";
    // The body of its own page, its ids its section's, as its process put it in place when it
    // ended by itself; else what the batch knows of how it ended.
    if (!card.given_up && !card.lost && access(path.c_str(), F_OK) == 0) {
        // Not escaped, since it is markup already; it must be a fragment that can stand inside a
        // section element.
        sections_ += read_file(path);
    } else {
        sections_ += "<p>" +
                     html_escaped(card.lost ? verdict_line(*card.lost)
                                            : said_or(card, "error", "no report")) +
                     "</p>\n";
    }
    sections_ += "</section>\n";
}

// The page is still tried when the JUnit document fails, so one bad path does not cost the other
// report. With neither asked for the result is true.
bool BatchReports::finish(Verdict verdict) {
    bool written = true;
    if (junit_.wanted()) {
        if (std::string error; !junit_.finish(junit_document(suites_), error)) {
            print_error_line(printable(error));
            written = false;
        }
    }
    if (page_.wanted()) {
        // The full style goes only into the final page; the one put up by start has just the
        // charset.
        const std::string head =
            "<meta charset=\"utf-8\">\n<style>\n" + run_page_style() + "</style>\n";
        if (std::string error;
            !page_.finish(batch_page(head, facts_.id, verdict_word(verdict),
                                     limits_name(facts_.run.limits), rows_, sections_),
                          error)) {
            print_error_line(printable(error));
            written = false;
        }
    }
    return written;
}

}  // namespace adda
