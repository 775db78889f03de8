// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/batch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "adda_test/adda_test.h"
#include "emulation/pci_slot.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "host/program_name.h"
#include "host/report_file.h"
#include "host/write_fully.h"
#include "keeping/run_keeping.h"
#include "programs/unattended_program.h"
#include "services/clock.h"
#include "services/exit_status.h"
#include "store/run_store.h"
#include "unattended/report_markup.h"
#include "unattended/run_outcome.h"
#include "unattended/run_report.h"
#include "unattended/run_result.h"

namespace adda {

namespace {

// A card's slot, whole ("0000:01:04.0"), against a slot as the user may give it ("01:04.0").
bool slot_covers(const std::string& pattern, const std::string& card_slot) {
    PciSlot want;
    PciSlot card;
    std::string error;
    if (!parse_pci_slot(pattern, want, error) || !parse_pci_slot(card_slot, card, error) ||
        card.domain < 0 || card.bus < 0 || card.device < 0 || card.function < 0) {
        return false;
    }
    return want.matches(
        static_cast<std::uint32_t>(card.domain),
        PciLocation{static_cast<std::uint8_t>(card.bus), static_cast<std::uint8_t>(card.device),
                    static_cast<std::uint8_t>(card.function)});
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// What a card's process hands back.
struct CardRun {
    BatchCard card;
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
    int status = -1;
    bool given_up = false;
    // Given up after the batch was stopped by a signal, which then ended it.
    bool stopped = false;
    // What the card's process told of itself as it went (BatchCardReport).
    int report_fd = -1;
    std::string told;
    std::string row_uuid;  // its row in the store, once started
    int row_attempt = 0;
    RunCard row_card;
    std::unique_ptr<RunTally> tally;
    std::string junit_path;
    std::string html_path;
    // Held apart, so that a CardRun moves without a throw.
    std::unique_ptr<nlohmann::ordered_json> summary = std::make_unique<nlohmann::ordered_json>();
};

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads what is there; false at the end of the pipe.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

std::uint64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// How long a card may take before it is given up: its passes (201 ms each, or its duration),
// its wait for a card another program holds, and as much again plus ten seconds.
std::uint64_t card_deadline_ms(const RunOptions& run) {
    double planned_s = run.duration_s.value_or(0.0);
    if (run.samples) {
        planned_s = static_cast<double>(*run.samples) * 0.201;
    }
    return static_cast<std::uint64_t>((2.0 * planned_s + run.wait_s.value_or(0.0) + 10.0) * 1000.0);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The card's summary when its process left none (given up, killed): what the batch knows.
std::int64_t unix_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string this_host() {
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "localhost";
}

// The card's run as the batch knows it when its process left no summary (given up, killed):
// what the card told of itself, its readings so far; the caller says how it ended.
RunResult lost_result(const CardRun& run, const ProgramOptions& options, CardKind kind,
                      std::int64_t started_unix_ms) {
    RunResult result;
    result.host = this_host();
    result.started_unix_ms = started_unix_ms;
    result.ended_unix_ms = unix_ms();
    result.program = program_name();
    result.version = kPackageVersion;
    result.simulated = kind == CardKind::Simulated;
    result.report_program = result.simulated ? result.program : "adda_test";
    result.card = run.row_card;
    result.card.slot = run.card.slot;
    result.serial = run.card.serial;
    result.operator_name = options.run.operator_name;
    result.part = options.run.part;
    result.lot = options.run.lot;
    result.station = options.run.station.empty() ? result.host : options.run.station;
    result.command = options.command;
    result.planned_samples = options.run.samples;
    result.planned_s = options.run.duration_s;
    result.tally = run.tally ? *run.tally : RunTally(options.run.limits);
    return result;
}

// Takes the whole lines the card's process told (BatchCardReport) out of run.told.
void take_told_lines(CardRun& run) {
    std::size_t begin = 0;
    for (std::size_t end; (end = run.told.find('\n', begin)) != std::string::npos;
         begin = end + 1) {
        std::istringstream line(run.told.substr(begin, end - begin));
        std::string kind;
        line >> kind;
        if (kind == "reading") {
            int sample = 0;
            int humidity = 0;
            std::string voltage;
            if (line >> sample >> voltage >> humidity && run.tally) {
                run.tally->add(RunReading{static_cast<std::int16_t>(sample),
                                          std::strtod(voltage.c_str(), nullptr),
                                          static_cast<std::int16_t>(humidity)});
            }
        } else if (kind == "row") {
            std::string uuid;
            int attempt = 0;
            int row_io_base = 0;
            int row_irq = 0;
            if (line >> uuid >> attempt >> row_io_base >> row_irq) {
                run.row_uuid = uuid;
                run.row_attempt = attempt;
                run.row_card.io_base = static_cast<std::uint16_t>(row_io_base);
                run.row_card.irq = static_cast<std::uint16_t>(row_irq);
            }
        }
    }
    run.told.erase(0, begin);
}

// A text of a card's summary, or fallback where it has none (null).
std::string summary_text(const nlohmann::ordered_json& summary, const char* key,
                         const char* fallback) {
    return summary.contains(key) && summary[key].is_string() ? summary[key].get<std::string>()
                                                             : std::string(fallback);
}

// Ends the card's row that its process started but could not end, with result as its end.
bool end_card_row(const ProgramOptions& options, const std::string& batch_id, const CardRun& run,
                  const RunResult& result, std::string& error) {
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path}, error);
    if (!store) {
        return false;
    }
    RunKeeping keeping(std::move(store));
    keeping.set_batch(batch_id);
    keeping.resume(run.row_uuid, run.row_attempt);
    return keeping.finish(result, error);
}

// How long the cards have to end after a stop is passed on to them: a card ends after the pass
// under way and writes its reports; one still there after this is given up.
constexpr std::uint64_t kStopGraceMs = 5000;

// The card's result where its process gave no report of its own: its slot and serial, no
// reading, and neither an end nor an error yet.
RunResult card_result_without_report(const CardRun& run, const ProgramOptions& options,
                                     CardKind kind) {
    RunResult result;
    result.program = program_name();
    result.version = kPackageVersion;
    result.simulated = kind == CardKind::Simulated;
    result.report_program = result.simulated ? result.program : "adda_test";
    result.host = this_host();
    result.started_unix_ms = result.ended_unix_ms = unix_ms();
    result.card.slot = run.card.slot;
    result.serial = run.card.serial;
    result.tally = RunTally(options.run.limits);
    return result;
}

// The card's JUnit report where its process left none, ended by the error line given.
std::string card_junit_without_report(const CardRun& run, const ProgramOptions& options,
                                      const std::string& line, CardKind kind) {
    RunResult result = card_result_without_report(run, options, kind);
    result.error = line;
    return junit_report(result);
}

std::string fixed_text(const nlohmann::ordered_json& value, int decimals) {
    if (!value.is_number()) {
        return "-";
    }
    return fixed(value.get<double>(), decimals);
}

std::string card_line(const CardRun& run) {
    const nlohmann::ordered_json& s = *run.summary;
    const auto text = [&](const char* key) {
        return s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : std::string();
    };
    const auto figure = [&](const char* block, const char* key) {
        return s.contains(block) && s[block].is_object() && s[block].contains(key)
                   ? s[block][key]
                   : nlohmann::ordered_json();
    };
    std::string line = "card " + run.card.slot + "  serial " +
                       (run.card.serial.empty() ? "-" : printable(run.card.serial)) + "  " +
                       (text("verdict").empty() ? "error" : text("verdict"));
    line += "  readings " +
            (s.contains("readings") && s["readings"].is_number() ? s["readings"].dump() : "0");
    line += "  humidity mean " + fixed_text(figure("humidity", "mean"), 2) + " %RH";
    line += "  voltage mean " + fixed_text(figure("voltage", "mean"), 5) + " V";
    line += "  noise " + fixed_text(figure("sample", "peak_to_peak"), 0) + " counts";
    if (!text("error").empty()) {
        line += "  (" + printable(text("error")) + ")";
    }
    return line + "\n";
}

// The card's testsuite as an element of the batch's testsuites: Ant's aggregate names each
// suite's package and numbers them from 0.
std::string aggregated_suite(const std::string& report, std::size_t id) {
    const std::size_t begin = report.find("<testsuite ");
    if (begin == std::string::npos) {
        return "";
    }
    std::string suite = report.substr(begin);
    std::string name;
    const std::size_t name_at = suite.find("name=\"");
    if (name_at != std::string::npos) {
        const std::size_t end = suite.find('"', name_at + 6);
        name = suite.substr(name_at + 6, end - name_at - 6);
    }
    suite.insert(std::strlen("<testsuite "),
                 "package=\"" + name + "\" id=\"" + std::to_string(id) + "\" ");
    return suite;
}

std::string page_body_of(const std::string& page);

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The body of a card's page, for its section of the batch's page; its element ids, and the
// links to them, carry the card's prefix, so that the sections' stay apart.
std::string page_body(const std::string& page, const std::string& prefix) {
    std::string body = page_body_of(page);
    replace_all(body, " id=\"", " id=\"" + prefix);
    replace_all(body, "href=\"#", "href=\"#" + prefix);
    return body;
}

std::string page_body_of(const std::string& page) {
    const std::size_t open = page.find("<body");
    const std::size_t close = page.rfind("</body>");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return "";
    }
    const std::size_t start = page.find('>', open);
    return page.substr(start + 1, close - start - 1);
}

std::string page_head(const std::string& page) {
    const std::size_t open = page.find("<head>");
    const std::size_t close = page.find("</head>");
    if (open == std::string::npos || close == std::string::npos) {
        return "<meta charset=\"utf-8\">\n";
    }
    std::string head = page.substr(open + 6, close - open - 6);
    // The batch's own title stands for the card's.
    const std::size_t title = head.find("<title>");
    const std::size_t title_end = head.find("</title>");
    if (title != std::string::npos && title_end != std::string::npos) {
        head.erase(title, title_end + 8 - title);
    }
    return head;
}

std::string junit_document(const std::string& suites) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n" + suites +
           "</testsuites>\n";
}

// The batch's page: its verdict, a table of its cards and a section per card.
std::string batch_page(const std::string& head, const std::string& id, const std::string& verdict,
                       const std::string& rows, const std::string& sections) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n" + head + "<title>batch " +
           html_escaped(id) + ": " + verdict + "</title>\n</head>\n<body>\n<h1>batch " +
           html_escaped(id) + ": " + verdict +
           "</h1>\n<table class=\"batch\">\n<tr><th>slot</th><th>serial</th><th>verdict</th>"
           "</tr>\n" +
           rows + "</table>\n" + sections + "</body>\n</html>\n";
}

}  // namespace

BatchCards batch_slots(
    const ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in) {
    BatchCards cards;
    std::vector<std::string>& slots = cards.slots;
    const auto add = [&slots](const std::vector<std::string>& found) {
        for (const std::string& slot : found) {
            if (std::find(slots.begin(), slots.end(), slot) == slots.end()) {
                slots.push_back(slot);
            }
        }
    };
    if (options.all_cards) {
        add(cards_in(std::nullopt));
    }
    for (const std::string& text : options.slot_texts) {
        PciSlot slot;
        if (std::string error; parse_pci_slot(text, slot, error)) {
            const std::vector<std::string> found = cards_in(slot);
            if (found.empty() && cards.unmatched.empty()) {
                cards.unmatched = text;
            }
            add(found);
        }
    }
    return cards;
}

bool batch_wanted(const ProgramOptions& options) {
    return options.all_cards || options.slot_texts.size() > 1;
}

bool check_batch_options(const ProgramOptions& options, std::string& error) {
    if (options.stream) {
        if (!options.run.wanted() || options.run.from_record()) {
            error = "--stream: needs an unattended run (--samples or --duration)";
            return false;
        }
        const char* other = options.json                    ? "--json"
                            : options.log_path == "-"       ? "--log -"
                            : options.run.junit_path == "-" ? "--junit -"
                            : options.run.html_path == "-"  ? "--html -"
                                                            : nullptr;
        if (other != nullptr) {
            error = std::string("--stream and ") + other + " both want standard output";
            return false;
        }
    }
    if (!batch_wanted(options)) {
        if (!options.serials_path.empty()) {
            error = "--serials: needs a run of several cards (--all-cards, or -s more than once)";
            return false;
        }
        return true;
    }
    const char* option = options.all_cards ? "--all-cards" : "-s more than once";
    if (!options.run.wanted() || options.run.from_record()) {
        error = std::string(option) + ": needs an unattended run (--samples or --duration)";
        return false;
    }
    if (options.all_cards && !options.slot_texts.empty()) {
        error = "--all-cards: takes no -s";
        return false;
    }
    if (!options.log_path.empty()) {
        error = std::string(option) + ": takes no --log (a record holds one card)";
        return false;
    }
    if (options.run.junit_path == "-" || options.run.html_path == "-") {
        error = std::string(option) + ": writes its reports to files, not to standard output";
        return false;
    }
    return true;
}

bool parse_serials_text(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trimmed(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t gap = line.find_first_of(" \t");
        std::string slot_error;
        PciSlot slot;
        if (gap == std::string::npos) {
            error = "--serials: line " + std::to_string(number) + " has no serial after its slot";
            return false;
        }
        const std::string slot_text = line.substr(0, gap);
        const std::string serial = trimmed(line.substr(gap));
        if (!parse_pci_slot(slot_text, slot, slot_error)) {
            error = "--serials: line " + std::to_string(number) + ": '" + printable(slot_text) +
                    "' is not a slot";
            return false;
        }
        RunOptions check;
        if (std::string serial_error; !parse_run_serial(serial, check, serial_error)) {
            error = "--serials: line " + std::to_string(number) + ": " + serial_error;
            return false;
        }
        out.emplace_back(slot_text, serial);
    }
    return true;
}

bool batch_serials(const ProgramOptions& options, std::vector<BatchCard>& cards,
                   std::string& error) {
    std::vector<std::pair<std::string, std::string>> given;
    if (!options.serials_path.empty()) {
        std::ifstream in(options.serials_path, std::ios::binary);
        if (!in) {
            error = "--serials: cannot read '" + printable(options.serials_path) +
                    "': " + std::strerror(errno);
            return false;
        }
        // A folder opens, and reads as nothing: the run would go on with no serials at all.
        if (struct stat st{}; stat(options.serials_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            error = "--serials: '" + printable(options.serials_path) +
                    "' is a folder, not a file of serials";
            return false;
        }
        // A huge file, or one that never ends (a pipe, a device), is not read to its end.
        std::string text(kMaxSerialsFileBytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxSerialsFileBytes) {
            error = "--serials: '" + printable(options.serials_path) +
                    "' holds more than 1 MiB, not a file of serials";
            return false;
        }
        if (!parse_serials_text(text, given, error)) {
            return false;
        }
    }
    for (const std::string& value : options.serial_texts) {
        const std::size_t equals = value.find('=');
        PciSlot slot;
        std::string slot_error;
        if (equals == std::string::npos ||
            !parse_pci_slot(value.substr(0, equals), slot, slot_error)) {
            error = "--serial: '" + printable(value) +
                    "' names no card; with several cards it is SLOT=SERIAL";
            return false;
        }
        RunOptions check;
        if (std::string serial_error;
            !parse_run_serial(value.substr(equals + 1), check, serial_error)) {
            error = serial_error;
            return false;
        }
        given.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    }
    for (const auto& [slot, serial] : given) {
        BatchCard* match = nullptr;
        for (BatchCard& card : cards) {
            if (slot_covers(slot, card.slot)) {
                if (match != nullptr) {
                    error = "serial '" + printable(serial) + "': slot '" + printable(slot) +
                            "' holds more than one card";
                    return false;
                }
                match = &card;
            }
        }
        if (match == nullptr) {
            error = "serial '" + printable(serial) + "': no card of the run in slot '" +
                    printable(slot) + "'";
            return false;
        }
        if (!match->serial.empty()) {
            error = "card " + match->slot + " is given two serials";
            return false;
        }
        // A serial names one unit: two cards under one serial would mix their runs in the
        // unit's history.
        for (const BatchCard& other : cards) {
            if (&other != match && other.serial == serial) {
                error = "serial '" + printable(serial) + "' is given to two cards: " + other.slot +
                        " and " + match->slot;
                return false;
            }
        }
        match->serial = serial;
    }
    return true;
}

int batch_status(const std::vector<int>& card_statuses, int stop_signal) {
    if (stop_signal != 0) {
        return 128 + stop_signal;
    }
    int status = exit_status::kPassed;
    for (const int card : card_statuses) {
        if (card != exit_status::kPassed && card != exit_status::kLimitFailed) {
            return card;
        }
        if (card == exit_status::kLimitFailed) {
            status = card;
        }
    }
    return status;
}

void BatchCardReport::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    char line[96];
    const int n = std::snprintf(line, sizeof line, "reading %d %a %d\n", static_cast<int>(sample),
                                voltage, static_cast<int>(humidity));
    // The batch reads the pipe as the card goes; a batch gone away is no fault of the card's.
    static_cast<void>(
        write_fully(fd_, std::string_view(line, n > 0 ? static_cast<std::size_t>(n) : 0)));
    if (inner_ != nullptr) {
        inner_->record(sample, voltage, humidity);
    }
}

void BatchCardReport::register_read() {
    if (inner_ != nullptr) {
        inner_->register_read();
    }
}

void BatchCardReport::row_started(int fd, const StoredRun& run) {
    const std::string line = "row " + run.uuid + " " + std::to_string(run.attempt) + " " +
                             std::to_string(run.io_base.value_or(0)) + " " +
                             std::to_string(run.irq.value_or(0)) + "\n";
    static_cast<void>(write_fully(fd, line));
}

std::optional<int> run_batch(ProgramOptions& options, const std::vector<std::string>& slots,
                             CardKind kind) {
    std::vector<BatchCard> cards;
    cards.reserve(slots.size());
    for (const std::string& slot : slots) {
        cards.push_back({slot, ""});
    }
    if (std::string error; !batch_serials(options, cards, error)) {
        print_error_line(error);
        return exit_status::kMisuse;
    }
    std::string batch_id = new_run_uuid();
    if (batch_id.empty()) {
        batch_id = std::to_string(getpid()) + "-" + std::to_string(now_ms());
    }
    // The cards' own reports go to a folder of the batch's, which the batch's reports are made
    // of and which goes when they are written.
    const bool want_reports = !options.run.junit_path.empty() || !options.run.html_path.empty();
    std::string folder;
    if (want_reports) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/adda-batch-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            print_error_line("cannot make a folder for the cards' reports: " +
                             std::string(std::strerror(errno)));
            return exit_status::kNoAccess;
        }
        folder = pattern;
    }
    ReplacedReport junit("--junit", options.run.junit_path);
    ReplacedReport page("--html", options.run.html_path);

    std::vector<CardRun> runs;
    std::fflush(nullptr);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        CardRun run;
        run.card = cards[i];
        if (!options.run.junit_path.empty()) {
            run.junit_path = folder + "/card-" + std::to_string(i) + ".xml";
        }
        if (!options.run.html_path.empty()) {
            run.html_path = folder + "/card-" + std::to_string(i) + ".html";
        }
        run.tally = std::make_unique<RunTally>(options.run.limits);
        int out_pipe[2];
        int err_pipe[2];
        int report_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
            pipe2(report_pipe, O_CLOEXEC) != 0) {
            print_error_line("cannot start card " + run.card.slot + ": " + std::strerror(errno));
            return exit_status::kNoAccess;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The card's own process: its summary (JSON) and lines to the batch, its reports
            // to the batch's folder; the other cards' pipes are not its own.
            for (CardRun& other : runs) {
                close_fd(other.out_fd);
                close_fd(other.err_fd);
                close_fd(other.report_fd);
            }
            close(report_pipe[0]);
            options.batch_report_fd = report_pipe[1];
            if (options.stream) {
                // The readings go to the batch's own standard output, each line whole.
                options.stream_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            }
            dup2(out_pipe[1], STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            close(out_pipe[0]);
            close(out_pipe[1]);
            close(err_pipe[0]);
            close(err_pipe[1]);
            std::string error;
            PciSlot slot;
            parse_pci_slot(run.card.slot, slot, error);
            options.slot = slot;
            options.slot_text = run.card.slot;
            options.slot_texts = {run.card.slot};
            options.all_cards = false;
            options.serial_texts.clear();
            options.serials_path.clear();
            options.run.serial = run.card.serial;
            options.run.junit_path = run.junit_path;
            options.run.html_path = run.html_path;
            options.json = true;
            options.batch_id = batch_id;
            options.stream_fd = options.stream ? options.stream_fd : STDOUT_FILENO;
            return std::nullopt;
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        close(report_pipe[1]);
        if (pid < 0) {
            close(out_pipe[0]);
            close(err_pipe[0]);
            close(report_pipe[0]);
            run.status = exit_status::kNoAccess;
            run.err = program_name() + std::string(": cannot start card ") + run.card.slot + ": " +
                      std::strerror(errno) + "\n";
        } else {
            run.pid = pid;
            run.out_fd = out_pipe[0];
            run.err_fd = err_pipe[0];
            run.report_fd = report_pipe[0];
            fcntl(run.out_fd, F_SETFL, O_NONBLOCK);
            fcntl(run.err_fd, F_SETFL, O_NONBLOCK);
            fcntl(run.report_fd, F_SETFL, O_NONBLOCK);
        }
        runs.push_back(std::move(run));
    }
    // Until the cards end, reports that say the batch has not finished stand in FILE's place.
    {
        std::string started;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            RunResult result = card_result_without_report(runs[i], options, kind);
            result.running = true;
            started += aggregated_suite(junit_report(result), i);
        }
        std::string error;
        if ((junit.wanted() && !junit.start(junit_document(started), error)) ||
            (page.wanted() &&
             !page.start(batch_page("<meta charset=\"utf-8\">\n", batch_id, "not finished", "", ""),
                         error))) {
            print_error_line(printable(error));
        }
    }

    // The cards run; the batch reads what each hands back, passes a stop on to every one, and
    // gives up a card that outlives its deadline (a register access that never returns).
    const std::uint64_t started_ms = now_ms();
    const std::int64_t started_unix_ms = unix_ms();
    const std::uint64_t deadline_ms = card_deadline_ms(options.run);
    int forwarded = 0;
    std::uint64_t stopped_ms = 0;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, int CardRun::*>> owners;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            for (int CardRun::*fd : {&CardRun::out_fd, &CardRun::err_fd, &CardRun::report_fd}) {
                if (runs[i].*fd >= 0) {
                    fds.push_back({runs[i].*fd, POLLIN, 0});
                    owners.emplace_back(i, fd);
                }
            }
        }
        bool live = false;
        for (const CardRun& run : runs) {
            live = live || run.pid > 0;
        }
        if (!live) {
            break;
        }
        // Woken by what a card hands back, by a signal (poll ends with EINTR) or once a second
        // for the deadlines: the batch itself costs next to no CPU.
        poll(fds.data(), fds.size(), 1000);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) {
                continue;
            }
            CardRun& run = runs[owners[k].first];
            int& fd = run.*owners[k].second;
            std::string& into = &fd == &run.out_fd   ? run.out
                                : &fd == &run.err_fd ? run.err
                                                     : run.told;
            if (!drain(fd, into)) {
                close_fd(fd);
            }
            if (&fd == &run.report_fd) {
                take_told_lines(run);
            }
        }
        const int stop = run_stop_signal();
        if (stop != 0 && forwarded == 0) {
            forwarded = stop;
            stopped_ms = now_ms();
            for (const CardRun& run : runs) {
                if (run.pid > 0) {
                    kill(run.pid, stop);
                }
            }
        }
        const std::uint64_t now = now_ms();
        for (CardRun& run : runs) {
            if (run.pid <= 0) {
                continue;
            }
            int wstatus = 0;
            const bool over = now - started_ms > deadline_ms ||
                              (stopped_ms != 0 && now - stopped_ms > kStopGraceMs);
            if (run.out_fd < 0 && run.err_fd < 0 && run.report_fd < 0) {
                if (waitpid(run.pid, &wstatus, 0) == run.pid) {
                    run.status =
                        WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                }
                run.pid = -1;
            } else if (over) {
                kill(run.pid, SIGKILL);
                waitpid(run.pid, &wstatus, 0);
                run.given_up = true;
                run.stopped = forwarded != 0;
                run.pid = -1;
                // What it told before it was stopped still counts.
                if (run.report_fd >= 0) {
                    drain(run.report_fd, run.told);
                    take_told_lines(run);
                }
                close_fd(run.out_fd);
                close_fd(run.err_fd);
                close_fd(run.report_fd);
                run.status = run.stopped ? 128 + forwarded : exit_status::kNoAccess;
            }
        }
    }

    // Each card's summary and line, the batch's verdict.
    std::vector<int> statuses;
    nlohmann::ordered_json card_list = nlohmann::ordered_json::array();
    std::string lines;
    std::string suites;
    std::string sections;
    std::string head;
    std::string table;
    int passed = 0;
    int failed = 0;
    int errors = 0;
    int incomplete = 0;  // cut short by a signal, figures so far
    for (std::size_t i = 0; i < runs.size(); ++i) {
        CardRun& run = runs[i];
        std::string last_line;
        {
            std::istringstream err(run.err);
            for (std::string line; std::getline(err, line);) {
                if (!line.empty()) {
                    last_line = line;
                }
            }
        }
        if (run.stopped) {
            last_line = program_name() + std::string(": card ") + run.card.slot +
                        " did not end within " + std::to_string(kStopGraceMs / 1000) + " s of " +
                        signal_name(forwarded) + "; stopped";
        } else if (run.given_up) {
            last_line = program_name() + std::string(": card ") + run.card.slot +
                        " did not answer within " + std::to_string(deadline_ms / 1000) +
                        " s; given up";
        }
        // A card whose process left no summary: the batch says how it ended, with what it read.
        std::optional<RunResult> lost;
        (*run.summary) = nlohmann::ordered_json::parse(run.out, nullptr, false);
        if ((*run.summary).is_discarded() || !(*run.summary).is_object()) {
            lost = lost_result(run, options, kind, started_unix_ms);
            if (run.stopped) {
                // Ended by the signal, as the other cards are.
                lost->signal = forwarded;
            } else {
                lost->error = last_line.empty()
                                  ? program_name() + std::string(": card ") + run.card.slot +
                                        " ended with status " + std::to_string(run.status)
                                  : last_line;
            }
            (*run.summary) = nlohmann::ordered_json::parse(json_summary(*lost), nullptr, false);
            // Its row in the store, which its process could not end: ended as an error.
            if (!run.row_uuid.empty() && !options.store_target.empty()) {
                RunResult row = *lost;
                if (row.error.empty()) {
                    row.error = last_line;
                }
                if (std::string error; !end_card_row(options, batch_id, run, row, error)) {
                    print_error_line("card " + run.card.slot + ": " + printable(error));
                }
            }
        }
        if ((*run.summary).contains("card") && (*run.summary)["card"].is_object() &&
            (*run.summary)["card"]["slot"].is_string() &&
            (*run.summary)["card"]["slot"].get<std::string>().empty()) {
            (*run.summary)["card"]["slot"] = run.card.slot;
        }
        if (run.status == exit_status::kPassed && (*run.summary).value("verdict", "") == "fail") {
            run.status = exit_status::kLimitFailed;
        }
        statuses.push_back(run.status);
        if ((*run.summary).value("verdict", "") == "incomplete") {
            ++incomplete;
        } else if (run.status == exit_status::kPassed) {
            ++passed;
        } else if (run.status == exit_status::kLimitFailed) {
            ++failed;
        } else {
            ++errors;
        }
        card_list.push_back((*run.summary));
        lines += card_line(run);
        if (!run.junit_path.empty()) {
            std::string report = run.given_up ? "" : read_file(run.junit_path);
            if (lost && (report.find("</testsuite>") == std::string::npos ||
                         report.find(kRunNotFinished) != std::string::npos)) {
                report = junit_report(*lost);
            } else if (report.find("</testsuite>") == std::string::npos ||
                       report.find(kRunNotFinished) != std::string::npos) {
                report = card_junit_without_report(
                    run, options, summary_text(*run.summary, "error", "did not finish"), kind);
            }
            suites += aggregated_suite(report, i);
            unlink(run.junit_path.c_str());
        }
        if (!run.html_path.empty()) {
            const std::string card_page = run.given_up ? "" : read_file(run.html_path);
            if (head.empty()) {
                head = page_head(card_page);
            }
            table += "<tr><td>" + html_escaped(run.card.slot) + "</td><td>" +
                     html_escaped(run.card.serial.empty() ? "-" : run.card.serial) + "</td><td>" +
                     html_escaped(summary_text(*run.summary, "verdict", "error")) + "</td></tr>\n";
            sections +=
                "<section id=\"card-" + std::to_string(i) + "\">\n<h2>card " +
                html_escaped(run.card.slot) + "</h2>\n" +
                (card_page.empty()
                     ? "<p>" +
                           html_escaped(lost ? verdict_line(*lost)
                                             : summary_text(*run.summary, "error", "no report")) +
                           "</p>\n"
                     : page_body(card_page, "card-" + std::to_string(i) + "-")) +
                "</section>\n";
            unlink(run.html_path.c_str());
        }
    }
    const int status = batch_status(statuses, forwarded);
    // A card cut short by a signal of its own (sent to its process, not to the batch) leaves
    // the batch incomplete too: never a pass or a fail over the cards that did end.
    const std::string verdict = forwarded != 0    ? "incomplete"
                                : errors != 0     ? "error"
                                : incomplete != 0 ? "incomplete"
                                : failed != 0     ? "fail"
                                                  : "pass";
    bool written = true;
    if (!options.run.junit_path.empty()) {
        if (std::string error; !junit.finish(junit_document(suites), error)) {
            print_error_line(printable(error));
            written = false;
        }
    }
    if (!options.run.html_path.empty()) {
        if (std::string error;
            !page.finish(batch_page(head, batch_id, verdict, table, sections), error)) {
            print_error_line(printable(error));
            written = false;
        }
    }
    if (!folder.empty()) {
        rmdir(folder.c_str());
    }
    std::string summary;
    if (options.json) {
        nlohmann::ordered_json out;
        out["batch"] = {{"id", batch_id},          {"verdict", verdict}, {"cards", runs.size()},
                        {"passed", passed},        {"failed", failed},   {"errors", errors},
                        {"incomplete", incomplete}};
        out["cards"] = card_list;
        summary = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    } else {
        summary = lines + "batch " + verdict + "  " + std::to_string(runs.size()) +
                  " cards: " + std::to_string(passed) + " pass, " + std::to_string(failed) +
                  " fail, " + std::to_string(errors) + " error" +
                  (incomplete != 0 ? ", " + std::to_string(incomplete) + " incomplete" : "") +
                  "  id " + batch_id + "\n";
    }
    // With --stream, standard output holds the readings and the summary goes to stderr.
    const int summary_fd = options.stream ? STDERR_FILENO : STDOUT_FILENO;
    if (const int err = write_fully(summary_fd, summary); err != 0) {
        if (forwarded == 0) {
            print_error_line(std::string("writing the summary to ") +
                             (options.stream ? "stderr" : "stdout") +
                             " failed: " + std::strerror(err));
            return exit_status::kNoAccess;
        }
    }
    if (!written && status == exit_status::kPassed) {
        return exit_status::kNoAccess;
    }
    return status;
}

std::optional<int> start_batch(
    ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in,
    CardKind kind) {
    const BatchCards cards = batch_slots(options, cards_in);
    if (cards.slots.empty() || !cards.unmatched.empty()) {
        std::fprintf(stderr, "%s\n", CARD_NOT_FOUND);
        if (!cards.unmatched.empty()) {
            print_error_line("no card in slot '" + cards.unmatched + "'; see " + program_name() +
                             " --list");
        }
        return exit_status::kNoCard;
    }
    return run_batch(options, cards.slots, kind);
}

}  // namespace adda
