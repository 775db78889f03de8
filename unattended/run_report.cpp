// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "adda_test/adda_test.h"
#include "formats/io_base_text.h"
#include "formats/json_values.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/record_lines.h"
#include "unattended/report_markup.h"
#include "unattended/run_outcome.h"

namespace adda {

// Turns a finished or broken-off run into text for a terminal, one line of JSON, or a JUnit XML
// suite. Each of the three report functions calls run_outcome() once and hands that outcome to its
// helpers, so the verdict, the failures and the marginal entries within a report come from one
// judgement. The terminal summary is also the system-out of the XML, which is why summary_text()
// takes the outcome as an argument. The functions here return strings and write to no file or
// stream. A value that is absent shows as a dash in the table and as null in the JSON.
std::string readings_text(const RunResult& result) {
    std::string text = std::to_string(result.tally.readings());
    if (result.planned_samples) {
        text += " of " + std::to_string(*result.planned_samples);
    } else if (result.planned_s) {
        // The measured time keeps three decimals, while the planned time is printed in its
        // shortest form, so a plan of 2 reads "2" and not "2.000".
        text += " in " + fixed(result.elapsed_s, 3) + " s of " +
                shortest(*result.planned_s, kGivenDigits) + " s";
    }
    return text;
}

std::string local_time_text(std::int64_t unix_ms) {
    // The division drops the milliseconds: 1999 ms is shown as second 1, not rounded up to 2.
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm local{};
    char text[64] = "";
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
        // Falls back to UTC when the time cannot be converted or its text does not fit: strftime()
        // then returns 0 and the buffer's content must not be used.
        return utc_text(unix_ms, false);
    }
    return text;
}

namespace {

// human_summary() of an outcome already worked out.
std::string summary_of(const RunResult& result, const RunOutcome& outcome) {
    std::string out;
    if (result.from_record()) {
        // The card a record names, when its lines name one.
        out += "record    " + result.record +
               (result.card.slot.empty() ? "" : "  card " + result.card.slot) +
               (result.serial.empty() ? "" : "  serial " + result.serial) +
               (result.simulated ? "  (simulated)" : "") + "\n";
    } else if (result.card.slot.empty()) {
        // A run that ended before it probed for the card.
        out += "card      -\n";
    } else {
        out += "card      " + result.card.slot + "  I/O base " + io_base_text(result.card.io_base) +
               "  IRQ " + std::to_string(result.card.irq) +
               (result.serial.empty() ? "" : "  serial " + result.serial) +
               (result.simulated ? "  (simulated)" : "") + "\n";
    }
    // A record with no reading holds no time at all.
    if (result.from_record() && result.tally.readings() == 0) {
        out += "started   -\n";
    } else {
        out += "started   " + local_time_text(result.started_unix_ms) + " (" +
               utc_text(result.started_unix_ms, true) + ")\n";
    }
    out += "readings  " + readings_text(result) + "\n";
    out += "limits    " + outcome.limits_name + "\n";
    out += "                      min         max        mean      stddev  peak-to-peak\n";
    for (const StatisticsRow& row : outcome.statistics) {
        const auto figure = [&](std::size_t i) {
            return row.figures ? (*row.figures)[i].c_str() : "-";
        };
        char line[160];
        std::snprintf(line, sizeof line, "%-14s %10s  %10s  %10s  %10s  %12s\n", row.name,
                      figure(0), figure(1), figure(2), figure(3), figure(4));
        out += line;
    }
    out += outcome.line + "\n";
    return out;
}

}  // namespace

std::string human_summary(const RunResult& result) {
    return summary_of(result, run_outcome(result));
}

namespace {

nlohmann::ordered_json figures(const RunningStatistics& s) {
    nlohmann::ordered_json out;
    for (const Statistic statistic : kStatistics) {
        const char* key = statistic_key(statistic);
        if (s.count() == 0) {
            out[key] = nullptr;
            continue;
        }
        switch (statistic) {
            case Statistic::Min: out[key] = s.min(); break;
            case Statistic::Max: out[key] = s.max(); break;
            case Statistic::Mean: out[key] = s.mean(); break;
            case Statistic::Stddev: out[key] = s.stddev(); break;
            case Statistic::PeakToPeak: out[key] = s.peak_to_peak(); break;
        }
    }
    return out;
}

// A range as [LO, HI] (null where open); a span's limit as its counts.
nlohmann::ordered_json limit_json(const CheckRow& check, const std::optional<RangeLimit>& range) {
    if (!range) {
        return nullptr;
    }
    if (check.form == LimitForm::Span) {
        return static_cast<std::uint64_t>(*range->hi);
    }
    nlohmann::ordered_json pair = nlohmann::ordered_json::array();
    pair.push_back(range->lo ? nlohmann::ordered_json(*range->lo) : nlohmann::ordered_json());
    pair.push_back(range->hi ? nlohmann::ordered_json(*range->hi) : nlohmann::ordered_json());
    return pair;
}

// Every string of the summary as every report holds it (report_text).
void as_report_text(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        value = report_text(value.get_ref<const std::string&>());
    } else if (value.is_structured()) {
        // Iterating over a JSON object visits its values, not its keys, so the nested strings are
        // rewritten in place and the key names stay as they are.
        for (auto& member : value) {
            as_report_text(member);
        }
    }
}

}  // namespace

std::string json_summary(const RunResult& result) {
    const RunOutcome outcome = run_outcome(result);
    nlohmann::ordered_json out;
    out["program"] = result.program;
    out["version"] = result.version;
    out["simulated"] = result.simulated;
    if (result.from_record()) {
        // A record names the card's slot, not its resources.
        out["card"] = result.card.slot.empty()
                          ? nlohmann::ordered_json()
                          : nlohmann::ordered_json{
                                {"slot", result.card.slot}, {"io_base", nullptr}, {"irq", nullptr}};
        out["record"] = result.record;
    } else {
        out["card"] = {{"slot", result.card.slot},
                       {"io_base", io_base_text(result.card.io_base)},
                       {"irq", result.card.irq}};
    }
    out["serial"] = json_text_or_null(result.serial);
    out["operator"] = json_text_or_null(result.operator_name);
    out["station"] = json_text_or_null(result.station);
    out["part"] = json_text_or_null(result.part);
    out["lot"] = json_text_or_null(result.lot);
    out["host"] = result.host;
    out["command"] = result.command;
    // A record with no reading holds no time at all.
    const bool timeless = result.from_record() && result.tally.readings() == 0;
    out["started"] = timeless ? nlohmann::ordered_json()
                              : nlohmann::ordered_json(utc_text(result.started_unix_ms, true));
    out["ended"] = timeless ? nlohmann::ordered_json()
                            : nlohmann::ordered_json(utc_text(result.ended_unix_ms, true));
    // The wait for a card another program held, in seconds to the millisecond; a record waited
    // for no card.
    out["waited_s"] = result.from_record()
                          ? nlohmann::ordered_json()
                          : nlohmann::ordered_json(std::round(result.waited_s * 1000.0) / 1000.0);
    out["readings"] = result.tally.readings();
    out["complete"] = result.complete();
    for (const QuantityRow& q : kQuantities) {
        out[q.name] = figures(result.tally.of(q.quantity));
    }
    const RunLimits& limits = result.tally.limits();
    nlohmann::ordered_json limit_list;
    for (const bool band : {false, true}) {
        for (const CheckRow& check : user_checks()) {
            const CheckLimits given = check_limits(check, limits);
            limit_list[std::string(band ? "warn_" : "") + check.name] =
                limit_json(check, band ? given.band : given.limit);
        }
    }
    limit_list["set"] = limits.set ? nlohmann::ordered_json({{"id", limits.set->id},
                                                             {"version", limits.set->version},
                                                             {"sha256", limits.set->sha256}})
                                   : nlohmann::ordered_json();
    out["limits"] = limit_list;
    out["limits_name"] = outcome.limits_name;
    const auto listed = [](const std::vector<LimitEntry>& entries) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const LimitEntry& entry : entries) {
            list.push_back(
                {{"limit", entry.limit}, {"readings", entry.readings}, {"message", entry.message}});
        }
        return list;
    };
    out["failures"] = listed(outcome.failures);
    out["marginal"] = listed(outcome.marginal);
    nlohmann::ordered_json measurements = nlohmann::ordered_json::array();
    for (const Measurement& m : outcome.measurements) {
        measurements.push_back({{"name", m.name},
                                {"value", json_number_or_null(m.value)},
                                {"low", json_number_or_null(m.low)},
                                {"high", json_number_or_null(m.high)},
                                {"warn_low", json_number_or_null(m.warn_low)},
                                {"warn_high", json_number_or_null(m.warn_high)},
                                {"unit", m.unit},
                                {"outcome", outcome_word(m.outcome)}});
    }
    out["measurements"] = measurements;
    out["verdict"] = verdict_word(outcome.verdict);
    out["error"] = result.error_line().empty() ? nlohmann::ordered_json()
                                               : nlohmann::ordered_json(result.error_line());
    // Text from outside (a slot, a host name, a record's name) reads as in the other reports.
    as_report_text(out);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Adds the slot and the serial just when they are known, so a run that found no slot and was given
// no serial is named by the program alone, with no trailing space. The name is not escaped here:
// junit_report() does that.
std::string report_suite_name(const RunResult& result) {
    std::string name = result.report_program;
    if (!result.card.slot.empty()) {
        name += " " + result.card.slot;
    }
    if (!result.serial.empty()) {
        name += " " + result.serial;
    }
    return name;
}

namespace {

// A case's end: closed at once, or holding what it reports.
std::string case_end(const std::string& inside) {
    // The caller leaves its start tag open after the last attribute, because this choice decides
    // whether the tag ends in "/>" or in ">".
    return inside.empty() ? "/>\n" : ">\n    " + inside + "\n  </testcase>\n";
}

// The type goes in unescaped, so it has to be a plain name such as "sensor" or "readings". The
// message stands twice, as attribute and as text, and each place has its own escaping.
std::string failure_element(const std::string& type, const std::string& message) {
    return "<failure type=\"" + type + "\" message=\"" + xml_attribute(message) + "\">" +
           xml_text(message) + "</failure>";
}

// The readings take the run's time; an error when the run did not get to its end.
std::string readings_case(const RunResult& result, const RunOutcome& outcome,
                          const std::string& classname, const std::string& seconds) {
    const auto error = [](const char* type, const std::string& message) {
        return "<error type=\"" + std::string(type) + "\" message=\"" + xml_attribute(message) +
               "\"/>";
    };
    // The first reason that fits is the one reported, so the case holds at most one element. A
    // missing card comes before an error line, which comes before the general "incomplete". The
    // readings failure is looked for at the front because RunResult::failures() inserts it there.
    std::string inside;
    if (!result.card_found) {
        inside = error("no card", CARD_NOT_FOUND);
    } else if (!result.error_line().empty()) {
        inside = error("error", result.error_line());
    } else if (!result.complete()) {
        inside = error("incomplete", outcome.line);
    } else if (!outcome.failures.empty() && outcome.failures.front().limit == "readings") {
        // A record with no reading: nothing was tested, which is no pass.
        inside = failure_element("readings", outcome.failures.front().message);
    }
    return "  <testcase name=\"readings\" classname=\"" + classname + "\" time=\"" + seconds +
           "\"" + case_end(inside);
}

// A limit is checked as each reading comes in and takes no time of its own. Missed in the
// readings there were: a failure, whether or not the run got to its end; else skipped when the
// limits were not checked over a whole run.
std::string limit_case(const char* name, const RunOutcome& outcome, const std::string& classname,
                       int& skipped) {
    // Stays null when the limit has no entry among the failures, which is how a limit that held is
    // told from one that was missed.
    const LimitEntry* missed = nullptr;
    for (const LimitEntry& failure : outcome.failures) {
        if (failure.limit == name) {
            missed = &failure;
        }
    }
    std::string inside;
    if (missed != nullptr) {
        // Uses the measured text and not the shorter message, so that the report names the extreme
        // readings beside the counts.
        inside = failure_element(name, missed->measured);
    } else if (!outcome.not_checked.empty()) {
        // Counted where the element is written, so that the suite's "skipped" attribute agrees
        // with the elements in it.
        ++skipped;
        inside = "<skipped message=\"" + xml_attribute(outcome.not_checked) + "\"/>";
    }
    return "  <testcase name=\"" + std::string(name) + "\" classname=\"" + classname +
           "\" time=\"0.000\"" + case_end(inside);
}

// The card, the unit, the program, the limits and the marginal entries: a case within its
// limit stays passed, and how close it came is told here and in system-out.
std::string junit_properties(const RunResult& result, const RunOutcome& outcome) {
    std::string out = "  <properties>\n";
    const auto property = [&](const std::string& name, const std::string& value) {
        out += "    <property name=\"" + name + "\" value=\"" + xml_attribute(value) + "\"/>\n";
    };
    if (result.from_record()) {
        property("record", result.record);
    }
    if (!result.from_record() || !result.card.slot.empty()) {
        property("slot", result.card.slot);
    }
    property("simulated", result.simulated ? "true" : "false");
    property("program", result.program);
    property("version", result.version);
    const std::pair<const char*, const std::string*> names[] = {{"serial", &result.serial},
                                                                {"operator", &result.operator_name},
                                                                {"station", &result.station},
                                                                {"part", &result.part},
                                                                {"lot", &result.lot}};
    for (const auto& [name, value] : names) {
        if (!value->empty()) {
            property(name, *value);
        }
    }
    property("host", result.host);
    if (!result.from_record()) {
        property("io_base", io_base_text(result.card.io_base));
        property("irq", std::to_string(result.card.irq));
    }
    property("readings", std::to_string(result.tally.readings()));
    property("limits", outcome.limits_name);
    if (const auto& set = result.tally.limits().set) {
        property("limit.set.id", set->id);
        property("limit.set.version", set->version);
        property("limit.set.sha256", set->sha256);
    }
    for (const bool band : {false, true}) {
        for (const LimitText& text : outcome.limits) {
            if (text.band == band) {
                property(std::string(band ? "warn." : "limit.") + text.check, text.given);
            }
        }
    }
    if (!outcome.marginal_text.empty()) {
        property("marginal", outcome.marginal_text);
    }
    // Each check's case with its measured value, limits and unit. The report's schema allows
    // properties only on the suite, so each is named after its case: "humidity.value".
    for (const Measurement& m : outcome.measurements) {
        const QuantityRow& q = quantity_row(m.check->quantity);
        const auto bound = [&](const char* key, const std::optional<double>& value) {
            if (value) {
                property(m.name + "." + key, shortest(*value, kGivenDigits));
            }
        };
        if (m.value) {
            property(m.name + ".value", fixed(*m.value, q.decimals));
        }
        bound("low", m.low);
        bound("high", m.high);
        bound("warn_low", m.warn_low);
        bound("warn_high", m.warn_high);
        property(m.name + ".unit", m.unit);
    }
    out += "  </properties>\n";
    return out;
}

}  // namespace

namespace {

// The testsuite element; with index, as the batch's suite of that number.
std::string testsuite(const RunResult& result, std::optional<std::size_t> index) {
    const RunOutcome outcome = run_outcome(result);
    const RunLimits& limits = result.tally.limits();
    const std::string seconds = fixed(result.elapsed_s, 3);
    // Each case is named after its card and unit, so that the reports of several cards in one
    // folder stay apart in a viewer, and in a merge of them.
    const std::string suite = xml_attribute(report_suite_name(result));
    const std::string classname = suite + ".loopback";
    std::string cases = readings_case(result, outcome, classname, seconds);
    int tests = 1;
    int skipped = 0;
    // The sensor's range is checked in every run, like a limit the user gave.
    for (const CheckRow& check : kChecks) {
        if (check_limits(check, limits).limit) {
            ++tests;
            cases += limit_case(check.name, outcome, classname, skipped);
        }
    }
    const int errors = result.complete() && result.card_found ? 0 : 1;

    std::string out = "<testsuite ";
    if (index) {
        out += "package=\"" + suite + "\" id=\"" + std::to_string(*index) + "\" ";
    }
    out += "name=\"" + suite + "\" timestamp=\"" + utc_text(result.started_unix_ms, false) +
           "\" hostname=\"" + xml_attribute(result.host.empty() ? "localhost" : result.host) +
           "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(outcome.failures.size()) + "\" errors=\"" + std::to_string(errors) +
           "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds + "\">\n";
    out += junit_properties(result, outcome);
    out += cases;
    out += "  <system-out>" +
           xml_text(result.card_found ? summary_of(result, outcome)
                                      : std::string(CARD_NOT_FOUND) + "\n") +
           "</system-out>\n";
    out += "  <system-err/>\n";
    out += "</testsuite>\n";
    return out;
}

}  // namespace

std::string junit_report(const RunResult& result) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + testsuite(result, std::nullopt);
}

std::string junit_suite(const RunResult& result, std::size_t index) {
    return testsuite(result, index);
}

}  // namespace adda
