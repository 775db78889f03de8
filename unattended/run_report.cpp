// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_report.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "adda_test/adda_test.h"
#include "emulation/io_base_text.h"
#include "emulation/printable.h"
#include "emulation/record_lines.h"

namespace adda {

namespace {

// The value as it was most likely given: "2.5", "600".
std::string shortest(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The value with this many decimals.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

std::string readings_text(const RunResult& result) {
    std::string text = std::to_string(result.tally.readings());
    if (result.planned_samples) {
        text += " of " + std::to_string(*result.planned_samples);
    } else if (result.planned_s) {
        text += " in " + fixed(result.elapsed_s, 3) + " s of " + shortest(*result.planned_s) + " s";
    }
    return text;
}

std::string local_time_text(std::int64_t unix_ms) {
    const auto seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm local{};
    char text[64] = "";
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
        return utc_text(unix_ms, false);
    }
    return text;
}

std::string human_summary(const RunResult& result) {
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
    out += "                      min         max        mean      stddev  peak-to-peak\n";
    const auto row = [&](const char* name, const RunningStatistics& s, int whole, int spread) {
        char line[160];
        if (s.count() == 0) {
            std::snprintf(line, sizeof line, "%-14s %10s  %10s  %10s  %10s  %12s\n", name, "-", "-",
                          "-", "-", "-");
        } else {
            std::snprintf(line, sizeof line, "%-14s %10s  %10s  %10s  %10s  %12s\n", name,
                          fixed(s.min(), whole).c_str(), fixed(s.max(), whole).c_str(),
                          fixed(s.mean(), spread).c_str(), fixed(s.stddev(), spread).c_str(),
                          fixed(s.peak_to_peak(), whole).c_str());
        }
        out += line;
    };
    row("sample", result.tally.sample(), 0, 3);
    row("voltage (V)", result.tally.voltage(), 5, 5);
    row("humidity (%RH)", result.tally.humidity(), 0, 3);
    out += result.verdict_line() + "\n";
    return out;
}

namespace {

nlohmann::ordered_json figures(const RunningStatistics& s) {
    nlohmann::ordered_json out;
    if (s.count() == 0) {
        for (const char* key : {"min", "max", "mean", "stddev", "peak_to_peak"}) {
            out[key] = nullptr;
        }
        return out;
    }
    out["min"] = s.min();
    out["max"] = s.max();
    out["mean"] = s.mean();
    out["stddev"] = s.stddev();
    out["peak_to_peak"] = s.peak_to_peak();
    return out;
}

nlohmann::ordered_json range_json(const std::optional<RangeLimit>& range) {
    if (!range) {
        return nullptr;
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
        for (auto& member : value) {
            as_report_text(member);
        }
    }
}

}  // namespace

std::string json_summary(const RunResult& result) {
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
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
    };
    out["serial"] = text_or_null(result.serial);
    out["operator"] = text_or_null(result.operator_name);
    out["station"] = text_or_null(result.station);
    out["part"] = text_or_null(result.part);
    out["lot"] = text_or_null(result.lot);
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
    out["sample"] = figures(result.tally.sample());
    out["voltage"] = figures(result.tally.voltage());
    out["humidity"] = figures(result.tally.humidity());
    const RunLimits& limits = result.tally.limits();
    out["limits"] = {
        {"humidity", range_json(limits.humidity)},
        {"voltage", range_json(limits.voltage)},
        {"noise", limits.noise ? nlohmann::ordered_json(*limits.noise) : nlohmann::ordered_json()},
        {"warn_humidity", range_json(limits.warn_humidity)},
        {"warn_voltage", range_json(limits.warn_voltage)},
        {"warn_noise",
         limits.warn_noise ? nlohmann::ordered_json(*limits.warn_noise) : nlohmann::ordered_json()},
        {"set", limits.set ? nlohmann::ordered_json({{"id", limits.set->id},
                                                     {"version", limits.set->version},
                                                     {"sha256", limits.set->sha256}})
                           : nlohmann::ordered_json()}};
    const auto listed = [](const std::vector<LimitEntry>& entries) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const LimitEntry& entry : entries) {
            list.push_back(
                {{"limit", entry.limit}, {"readings", entry.readings}, {"message", entry.message}});
        }
        return list;
    };
    out["failures"] = listed(result.failures());
    out["marginal"] = listed(result.tally.marginal());
    const auto number = [](const std::optional<double>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
    };
    nlohmann::ordered_json measurements = nlohmann::ordered_json::array();
    for (const Measurement& m : result.measurements()) {
        measurements.push_back({{"name", m.name},
                                {"value", number(m.value)},
                                {"low", number(m.low)},
                                {"high", number(m.high)},
                                {"warn_low", number(m.warn_low)},
                                {"warn_high", number(m.warn_high)},
                                {"unit", m.unit},
                                {"outcome", m.outcome}});
    }
    out["measurements"] = measurements;
    out["verdict"] = verdict_word(result.verdict());
    out["error"] =
        result.error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.error);
    // Text from outside (a slot, a host name, a record's name) reads as in the other reports.
    as_report_text(out);
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// Text from outside as XML: as every report holds it (report_text: valid UTF-8, no character
// XML 1.0 has no place for), with the characters markup gives a meaning escaped. An attribute
// keeps its line ends, carriage returns and tabs as references (a parser turns them into spaces
// otherwise); element text keeps line ends and tabs as they are.
std::string xml_markup(std::string_view text, bool attribute) {
    std::string out;
    for (const char c : report_text(text)) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::string xml_escaped(std::string_view text) {
    return xml_markup(text, true);
}

std::string xml_text(std::string_view text) {
    return xml_markup(text, false);
}

std::string range_text(const RangeLimit& range) {
    return range.lo_text + ":" + range.hi_text;
}

}  // namespace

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

// Why the limits were not checked over a whole run; empty when they were.
std::string limits_not_checked(const RunResult& result) {
    if (!result.card_found) {
        return "not checked: no card was found";
    }
    if (!result.error.empty()) {
        return "not checked over the whole run: " + result.error;
    }
    if (!result.complete()) {
        return "not checked over the whole run: ended by " + signal_name(result.signal) +
               " after " + std::to_string(result.tally.readings()) + " readings";
    }
    return "";
}

}  // namespace

std::string junit_report(const RunResult& result) {
    const RunLimits& limits = result.tally.limits();
    const std::vector<LimitEntry> failures = result.failures();
    const std::string seconds = fixed(result.elapsed_s, 3);
    // Each case is named after its card and unit, so that the reports of several cards in one
    // folder stay apart in a viewer, and in a merge of them.
    const std::string suite = xml_escaped(report_suite_name(result));
    const std::string classname = suite + ".loopback";
    const std::string not_checked = limits_not_checked(result);
    struct Case {
        const char* name;
        bool given;
    };
    // The sensor's range is checked in every run, like a limit the user gave.
    const Case limit_cases[] = {{"sensor", true},
                                {"humidity", limits.humidity.has_value()},
                                {"voltage", limits.voltage.has_value()},
                                {"noise", limits.noise.has_value()}};
    int tests = 1;
    int skipped = 0;
    for (const Case& c : limit_cases) {
        tests += c.given ? 1 : 0;
    }
    const int errors = result.complete() && result.card_found ? 0 : 1;

    std::string cases;
    // The readings take the run's time; a limit is checked as each reading comes in and takes
    // no time of its own.
    cases +=
        "  <testcase name=\"readings\" classname=\"" + classname + "\" time=\"" + seconds + "\"";
    const auto error = [&](const char* type, const std::string& message) {
        cases += ">\n    <error type=\"" + std::string(type) + "\" message=\"" +
                 xml_escaped(message) + "\"/>\n  </testcase>\n";
    };
    if (!result.card_found) {
        error("no card", CARD_NOT_FOUND);
    } else if (!result.error.empty()) {
        error("error", result.error);
    } else if (!result.complete()) {
        error("incomplete", result.verdict_line());
    } else if (!failures.empty() && failures.front().limit == "readings") {
        // A record with no reading: nothing was tested, which is no pass.
        cases += ">\n    <failure type=\"readings\" message=\"" +
                 xml_escaped(failures.front().message) + "\">" +
                 xml_text(failures.front().message) + "</failure>\n  </testcase>\n";
    } else {
        cases += "/>\n";
    }
    for (const Case& c : limit_cases) {
        if (!c.given) {
            continue;
        }
        cases.append("  <testcase name=\"")
            .append(c.name)
            .append("\" classname=\"")
            .append(classname)
            .append("\" time=\"0.000\"");
        const LimitEntry* missed = nullptr;
        for (const LimitEntry& failure : failures) {
            if (failure.limit == c.name) {
                missed = &failure;
            }
        }
        if (missed != nullptr) {
            // Missed in the readings there were: a failure, whether or not the run got to its end.
            cases += ">\n    <failure type=\"" + std::string(c.name) + "\" message=\"" +
                     xml_escaped(missed->measured) + "\">" + xml_text(missed->measured) +
                     "</failure>\n  </testcase>\n";
        } else if (!not_checked.empty()) {
            ++skipped;
            cases +=
                ">\n    <skipped message=\"" + xml_escaped(not_checked) + "\"/>\n  </testcase>\n";
        } else {
            cases += "/>\n";
        }
    }

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuite name=\"" + suite + "\" timestamp=\"" +
           utc_text(result.started_unix_ms, false) + "\" hostname=\"" +
           xml_escaped(result.host.empty() ? "localhost" : result.host) + "\" tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(failures.size()) +
           "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
           "\" time=\"" + seconds + "\">\n";
    out += "  <properties>\n";
    const auto property = [&](const std::string& name, const std::string& value) {
        out += "    <property name=\"" + name + "\" value=\"" + xml_escaped(value) + "\"/>\n";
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
    if (limits.set) {
        property("limit.set.id", limits.set->id);
        property("limit.set.version", limits.set->version);
        property("limit.set.sha256", limits.set->sha256);
    }
    if (limits.humidity) {
        property("limit.humidity", range_text(*limits.humidity));
    }
    if (limits.voltage) {
        property("limit.voltage", range_text(*limits.voltage));
    }
    if (limits.noise) {
        property("limit.noise", std::to_string(*limits.noise));
    }
    if (limits.warn_humidity) {
        property("warn.humidity", range_text(*limits.warn_humidity));
    }
    if (limits.warn_voltage) {
        property("warn.voltage", range_text(*limits.warn_voltage));
    }
    if (limits.warn_noise) {
        property("warn.noise", std::to_string(*limits.warn_noise));
    }
    // A case within its limit stays passed; how close it came is told here and in system-out.
    std::string marginal;
    for (const LimitEntry& entry : result.tally.marginal()) {
        marginal += (marginal.empty() ? "" : "; ") + entry.message;
    }
    if (!marginal.empty()) {
        property("marginal", marginal);
    }
    out += "  </properties>\n";
    out += cases;
    out +=
        "  <system-out>" +
        xml_text(result.card_found ? human_summary(result) : std::string(CARD_NOT_FOUND) + "\n") +
        "</system-out>\n";
    out += "  <system-err/>\n";
    out += "</testsuite>\n";
    return out;
}

}  // namespace adda
