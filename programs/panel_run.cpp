// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/panel_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "adda_test/adda_test.h"
#include "cards/batch_outcome.h"
#include "cards/card_processes.h"
#include "emulation/pci_slot.h"
#include "formats/printable.h"
#include "host/program_name.h"
#include "host/report_file.h"
#include "host/terminal.h"
#include "panel/panel_driver.h"
#include "panel/panel_model.h"
#include "programs/batch_run.h"
#include "programs/station_config.h"
#include "services/exit_status.h"
#include "store/run_store.h"
#include "store/serial_pattern.h"

namespace adda {

namespace {

// A card's run when the options give no length: 25 readings, about five seconds.
constexpr std::uint32_t kPanelSamples = 25;

std::string station_name(const ProgramOptions& options) {
    if (!options.run.station.empty()) {
        return options.run.station;
    }
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "localhost";
}

// The options of a card's own process: its one slot and serial, its summary as JSON to the
// panel, and its side of the panel's pipes.
void card_options(ProgramOptions& options, const std::string& slot_text, const std::string& serial,
                  const std::string& set_id, const CardSide& side) {
    std::string error;
    PciSlot slot;
    parse_pci_slot(slot_text, slot, error);
    options.slot = slot;
    options.slot_text = slot_text;
    options.slot_texts = {slot_text};
    options.all_cards = false;
    options.panel = false;
    options.serial_texts.clear();
    options.serials_path.clear();
    options.run.serial = serial;
    options.json = true;
    options.batch_id = set_id;
    options.batch_report_fd = side.report_fd;
    options.stream_fd = side.stream_fd;
    // Each unit's reports are named after its run's key, which the run is then started with.
    options.run_uuid = new_run_uuid();
    if (const std::string& dir = options.panel_config.reports; !dir.empty()) {
        const UnitReportPaths paths = unit_report_paths(dir, serial, options.run_uuid);
        options.run.html_path = paths.html;
        options.run.junit_path = paths.xml;
    }
    // The operator's keys are the panel's.
    if (const int null = open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
}

// The store the panel asks its own questions of. A server's is opened afresh for each status
// refresh (at the start and once a set) and kept for the scans until the next, so that a server
// that does not answer costs its wait once a set, not once a scan; a file is opened for each
// question and closed after it.
class AskedStore {
  public:
    explicit AskedStore(const ProgramOptions& options) : options_(options) {}
    RunStore* fresh(std::string& error) {
        store_ = open_store({options_.store_target, options_.outbox_path, false, false}, error);
        return store_.get();
    }
    RunStore* kept(std::string& error) { return store_ ? store_.get() : fresh(error); }
    // After a question: a file is not held open between them.
    void done() {
        if (!is_server_target(options_.store_target)) {
            store_.reset();
        }
    }
    // Before a set's cards are started: their processes are not to share its connections.
    void close() { store_.reset(); }

  private:
    const ProgramOptions& options_;
    std::unique_ptr<RunStore> store_;
};

// Whether the store holds a pass of this serial of the part; a store that cannot be read holds
// none that the panel could show.
bool passed_in_store(const ProgramOptions& options, AskedStore& asked, const std::string& part,
                     const std::string& serial) {
    if (options.store_target.empty()) {
        return false;
    }
    std::string error;
    RunStore* const store = asked.kept(error);
    PassedBefore answer;
    return store && store->passed_before(serial, part, answer, error) && answer.passed;
}

// The status line's words: today's units, passes and first-pass yield at this station, and the
// store's state (its file, the server reached or not, the runs waiting in the outbox).
PanelStatus status_words(const ProgramOptions& options, AskedStore& asked,
                         const std::string& station) {
    PanelStatus status;
    status.station = station;
    if (options.store_target.empty()) {
        status.today = "today: runs kept nowhere";
        status.store = "store: none";
        return status;
    }
    std::string error;
    RunStore* const store = asked.fresh(error);
    if (store == nullptr) {
        status.store = "store: " + printable(error);
        return status;
    }
    DayCounts day;
    if (store->count_day(station, local_day(wall_clock_ms()), day, error)) {
        status.today = "today: " + std::to_string(day.units) + " units, " +
                       std::to_string(day.passes) + " passed";
        if (const std::optional<double> yield = day.first_pass_yield()) {
            status.today +=
                ", first-pass yield " + std::to_string(std::lround(*yield * 100.0)) + "%";
        }
    }
    StoreState state;
    if (!store->state(state, error)) {
        status.store = "store: " + printable(error);
        return status;
    }
    // What the operator must see first: whether the server is reached, and what waits for it.
    if (state.server.empty()) {
        status.store = "store: " + printable(state.file);
    } else {
        status.store = std::string(state.reachable ? "server reachable" : "server not reachable") +
                       ", " + std::to_string(state.waiting) + " waiting in the outbox (" +
                       printable(state.server) + ", outbox " + printable(state.file) + ")";
    }
    return status;
}

}  // namespace

bool take_panel_options(ProgramOptions& options, std::string& error) {
    if (!options.panel) {
        return true;
    }
    const char* other = options.all_cards                 ? "--all-cards"
                        : !options.serial_texts.empty()   ? "--serial"
                        : !options.serials_path.empty()   ? "--serials"
                        : options.stream                  ? "--stream"
                        : options.json                    ? "--json"
                        : !options.log_path.empty()       ? "--log"
                        : !options.run.junit_path.empty() ? "--junit"
                        : !options.run.html_path.empty()  ? "--html"
                        : options.list                    ? "--list"
                        : options.run.from_record()       ? "--from-record"
                                                          : nullptr;
    if (other != nullptr) {
        const bool serial = other[2] == 's' && other[3] == 'e';
        error = std::string("--panel: takes no ") + other +
                (serial ? " (each unit's serial is scanned on the panel)" : "");
        return false;
    }
    return true;
}

std::optional<int> prepare_panel(ProgramOptions& options) {
    if (!options.panel) {
        return std::nullopt;
    }
    std::string path;
    if (const std::optional<int> status = read_station_config(options.panel_config, path)) {
        return status;
    }
    prefill_from_config(options.panel_config, options.run);
    if (!options.run.wanted()) {
        options.run.samples = kPanelSamples;
    }
    if (std::string error; !options.panel_config.reports.empty() &&
                           !check_report_folder(options.panel_config.reports, error)) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    return std::nullopt;
}

std::optional<int> start_panel(
    ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in,
    CardKind kind) {
    if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
        print_error_line("--panel: needs a terminal on standard input and output");
        return exit_status::kMisuse;
    }
    ProgramOptions asked = options;
    asked.all_cards = options.slot_texts.empty();
    const BatchCards found = batch_slots(asked, cards_in);
    if (found.slots.empty() || !found.unmatched.empty()) {
        std::fprintf(stderr, "%s\n", CARD_NOT_FOUND);
        if (!found.unmatched.empty()) {
            print_error_line("no card in slot '" + found.unmatched + "'; see " + program_name() +
                             " --list");
        }
        return exit_status::kNoCard;
    }
    const std::vector<std::string> slots = found.slots;

    const StoreConfig& config = options.panel_config;
    PanelSetup setup;
    setup.start = config.start_auto ? PanelStart::Auto : PanelStart::Key;
    std::optional<SerialPattern> pattern;
    if (!config.serial_pattern.empty()) {
        std::string error;
        pattern = SerialPattern::compile(config.serial_pattern, error);
        if (!pattern) {
            print_error_line(printable(error));
            return exit_status::kMisuse;
        }
        setup.pattern = pattern->text();
        setup.matches = [&pattern](const std::string& serial) { return pattern->matches(serial); };
    }
    setup.operator_name = options.run.operator_name;
    setup.part = options.run.part;
    setup.lot = options.run.lot;
    setup.valid_name = [](const std::string& text, std::string& error) {
        std::string value;
        return parse_run_name("the name", text, value, error);
    };
    const PanelModel* seen = nullptr;
    AskedStore questions(options);
    setup.passed_before = [&options, &questions, &seen](const std::string& serial) {
        const bool passed = passed_in_store(options, questions, seen->part(), serial);
        questions.done();
        return passed;
    };
    PanelModel model(slots, setup);
    seen = &model;

    const std::string station = station_name(options);
    BatchFacts facts = batch_facts(options, kind);
    PanelCards cards;
    cards.limits = options.run.limits;
    cards.deadline_ms = card_deadline_ms(options.run);
    cards.planned = options.run.samples.value_or(0);
    cards.colour = terminal_has_colour(std::getenv("TERM"), std::getenv("NO_COLOR"));
    cards.bell = config.bell;
    cards.reports = !config.reports.empty();
    cards.present = [&] {
        const std::vector<std::string> now = batch_slots(asked, cards_in).slots;
        std::vector<bool> present;
        present.reserve(slots.size());
        for (const std::string& slot : slots) {
            present.push_back(std::find(now.begin(), now.end(), slot) != now.end());
        }
        questions.close();
        // Each set is a batch of its own in the store.
        facts.id = new_run_uuid();
        facts.started_unix_ms = wall_clock_ms();
        return present;
    };
    cards.start = [&](std::size_t tile, const std::string& serial, CardProcess& card,
                      std::vector<CardProcess>& earlier) {
        CardStart start = start_card_process(card, earlier, false, slots[tile]);
        if (start.in_card) {
            options.run.operator_name = model.operator_name();
            options.run.part = model.part();
            options.run.lot = model.lot();
            card_options(options, slots[tile], serial, facts.id, start.side);
        }
        return start;
    };
    cards.outcome = [&](std::size_t tile, const CardProcess& card, int passed_on) {
        facts.run.operator_name = model.operator_name();
        facts.run.part = model.part();
        facts.run.lot = model.lot();
        const CardOutcome outcome =
            card_outcome(facts, BatchCard{slots[tile], model.tiles()[tile].serial}, card, passed_on,
                         cards.deadline_ms);
        return tile_end_at_exit(tile_end_of(*outcome.summary), card.status, card.err);
    };
    cards.status = [&] {
        PanelStatus status = status_words(options, questions, station);
        questions.done();
        return status;
    };
    const PanelEnd end =
        drive_panel(model, cards, process_terminal_settings(), STDIN_FILENO, STDOUT_FILENO);
    if (end.in_card) {
        return std::nullopt;
    }
    return end.status;
}

}  // namespace adda
