// SPDX-License-Identifier: GPL-2.0-or-later
#include "line/try_limits.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "formats/json_values.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/verdict_words.h"
#include "measurements/measurements.h"
#include "unattended/report_markup.h"

namespace adda {

namespace {

// The figures a check judges, by the form of its limit: a range each reading must lie in is
// judged on the quantity's lowest and highest reading, a span on the readings' span.
std::vector<const char*> judged_figures(const CheckRow& check) {
    if (check.form == LimitForm::Span) {
        return {figure_name(check.quantity, Statistic::PeakToPeak)};
    }
    // The order matters to failed_checks: it looks at the lowest reading first and stops there
    // when that lies below the limit.
    return {figure_name(check.quantity, Statistic::Min),
            figure_name(check.quantity, Statistic::Max)};
}

// A run with any other verdict word has no limit decision to repeat, so tried_verdict hands its
// verdict back unchanged.
bool judged(const LineRun& run) {
    return says(run.verdict, Verdict::Pass) || says(run.verdict, Verdict::Fail);
}

// A run in a yield: neither still running nor waiting in an outbox unnumbered.
bool in_yield(const LineRun& run) {
    return !says_running(run.verdict) && run.attempt > 0;
}

// Runs with the same serial and part are attempts at one unit, and the same serial under two parts
// makes two units. A run without a serial stands as a unit of its own under its uuid. The leading
// newline keeps such a key apart from those that begin with a serial: "A1" of part "P" gives
// "A1\nP", a run without a serial "\n" and its uuid.
std::string unit_key(const LineRun& run) {
    return run.serial.empty() ? "\n" + run.uuid : run.serial + "\n" + run.part;
}

// With no units there is no yield, which is not the same as a yield of 0: percent then shows "-"
// where a true 0 shows as a percentage.
std::optional<double> share(std::size_t of, std::size_t in) {
    return in == 0 ? std::nullopt
                   : std::optional(static_cast<double>(of) / static_cast<double>(in));
}

std::string percent(const std::optional<double>& fraction) {
    return fraction ? fixed(*fraction * 100.0, 1) + " %" : "-";
}

std::string two(const std::optional<double>& value) {
    return value ? fixed(*value, 2) : "-";
}

// An open end is left blank: a low limit of 4 alone reads "4..", a high limit of 6 alone "..6",
// and both "4..6".
std::string limits_text(const MeasurementStats& m) {
    if (!m.low && !m.high) {
        return "no limit";
    }
    return (m.low ? exact(*m.low) : "") + ".." + (m.high ? exact(*m.high) : "");
}

std::string set_heading(const LimitVersionStats& v) {
    return v.id.empty() ? no_limit_set_name(v) : "limit set " + limit_set_name(v);
}

std::string serial_shown(const ChangedVerdict& c) {
    return c.serial.empty() ? "(no serial, run " + c.uuid + ")" : c.serial;
}

std::string checks_shown(const ChangedVerdict& c) {
    std::string out;
    for (const std::string& check : c.checks) {
        out += (out.empty() ? "" : ", ") + check;
    }
    return out.empty() ? "-" : out;
}

}  // namespace

// The names --stats uses come first, then those that the checks judge and the first list lacks,
// each once. failed_checks looks figures up by name and passes over one that a run does not carry,
// so runs to be judged here need these figures among theirs; otherwise a check could pass for want
// of its figure.
std::vector<std::string> try_limits_figure_names() {
    std::vector<std::string> names = stats_figure_names();
    for (const CheckRow& check : kChecks) {
        for (const char* name : judged_figures(check)) {
            if (name != nullptr && std::find(names.begin(), names.end(), name) == names.end()) {
                names.emplace_back(name);
            }
        }
    }
    return names;
}

// Judges the run's figures against the limits given, without regard to the verdict it holds. Each
// failed check gives one entry, its name and the value that failed; an empty result means that
// nothing failed, which tried_verdict takes as a pass. The same function serves the candidate and
// the run's own stored limits.
std::vector<std::string> failed_checks(const LineRun& run, const RunLimits& limits) {
    std::vector<std::string> failed;
    for (const CheckRow& check : kChecks) {
        const CheckLimits given = check_limits(check, limits);
        // The failed figure shown is the one furthest out: the lowest below the limit, else
        // the highest above it.
        std::optional<double> worst;
        for (const char* name : judged_figures(check)) {
            const LineFigure* figure = figure_named(run.figures, name);
            // A figure missing from the run, or one with any outcome but Fail, does not count
            // against the check.
            if (figure == nullptr || figure_outcome(figure->value, given, true) != Outcome::Fail) {
                continue;
            }
            // With a limit of 4..6, readings from 3 to 7 show 3: the lowest is below, and the loop
            // ends. Readings from 6.5 to 7 show 7: the lowest fails first as being above, then the
            // highest replaces it. A figure that fails while neither above nor below stays unless
            // a later one is above.
            if (!worst || place(*figure->value, given.limit, std::nullopt) == Placing::Above) {
                worst = figure->value;
            }
            if (place(*figure->value, given.limit, std::nullopt) == Placing::Below) {
                break;
            }
        }
        if (worst) {
            failed.push_back(std::string(check.name) + " " + exact(*worst));
        }
    }
    return failed;
}

// Rebuilds the limits the run was judged by from the limit figures kept among its own figures, so
// that its old verdict can be explained without the limit set it came from.
RunLimits stored_limits(const LineRun& run) {
    RunLimits limits;
    for (const CheckRow& check : user_checks()) {
        const LineFigure* kept = figure_named(run.figures, limit_figure_name(check));
        // A check with no kept figure, or with neither end in it, stays without a limit here; a
        // limit with one end is still taken. A check without a take function has no way to put a
        // range into the limits.
        if (kept == nullptr || (!kept->low && !kept->high) || check.take == nullptr) {
            continue;
        }
        RangeLimit range;
        range.lo = kept->low;
        range.hi = kept->high;
        range.lo_text = kept->low ? exact(*kept->low) : "";
        range.hi_text = kept->high ? exact(*kept->high) : "";
        check.take(limits, {range, std::nullopt});
    }
    return limits;
}

// The verdict the run would have under the candidate. Passes and explained fails are judged
// afresh: a run that failed its stored 4..6 with a highest reading of 7 passes under a candidate
// of 4..8, and one that passed can fail under a narrower range.
std::string tried_verdict(const LineRun& run, const RunLimits& candidate) {
    if (!judged(run)) {
        return run.verdict;
    }
    // A fail that its own limits do not explain (a record with no readings) is no limit's.
    if (says(run.verdict, Verdict::Fail) && failed_checks(run, stored_limits(run)).empty()) {
        return run.verdict;
    }
    return failed_checks(run, candidate).empty() ? verdict_word(Verdict::Pass)
                                                 : verdict_word(Verdict::Fail);
}

// The serial and part of each unit that has runs in the yield but no attempt 1 among them, sorted
// and without duplicates. A unit with attempts 2 and 3 is listed once. try_limits counts such a
// unit as no first pass unless its first attempt comes in through first_attempts. Runs without a
// serial are left out, as nothing ties them to an earlier attempt.
std::vector<std::pair<std::string, std::string>> units_without_first_attempt(
    const std::vector<LineRun>& runs) {
    std::set<std::pair<std::string, std::string>> firsts;
    std::set<std::pair<std::string, std::string>> all;
    for (const LineRun& run : runs) {
        if (run.serial.empty() || !in_yield(run)) {
            continue;
        }
        all.emplace(run.serial, run.part);
        if (run.attempt == 1) {
            firsts.emplace(run.serial, run.part);
        }
    }
    std::vector<std::pair<std::string, std::string>> out;
    // std::set_difference needs both ranges sorted by the same order, which the two sets give.
    std::set_difference(all.begin(), all.end(), firsts.begin(), firsts.end(),
                        std::back_inserter(out));
    return out;
}

// Works out three things from the same runs: the first-pass yield then and now, the runs whose
// verdict would differ, and each limit set's capability beside the candidate's. The runs are only
// read; the result goes to the text, JSON and HTML writers below.
TriedLimits try_limits(const std::vector<LineRun>& runs, const std::vector<LineRun>& first_attempts,
                       const RunLimits& candidate, bool include_errors) {
    TriedLimits tried;
    if (candidate.set) {
        tried.candidate = candidate.set->id + " version " + candidate.set->version;
        tried.candidate_part = candidate.set->part;
    }
    // The first-pass yield by the line's definition: of the units selected, the share whose
    // first attempt ever passed, that attempt wherever it falls.
    std::map<std::string, const LineRun*> first;
    // These go in before the selected runs, and try_emplace keeps the first entry for a key, so
    // where both lists hold a unit's first attempt this one counts. A unit found here alone adds
    // nothing to the yield, since the count below goes over the units of the selected runs. The
    // map points into the callers' vectors.
    for (const LineRun& run : first_attempts) {
        if (run.attempt == 1) {
            first.try_emplace(unit_key(run), &run);
        }
    }
    std::set<std::string> units;
    for (const LineRun& run : runs) {
        if (!in_yield(run)) {
            continue;
        }
        // A set, so a unit with three attempts counts once in the yield.
        units.insert(unit_key(run));
        if (run.attempt == 1) {
            first.try_emplace(unit_key(run), &run);
        }
        const std::string now = tried_verdict(run, candidate);
        if (now != run.verdict) {
            ChangedVerdict c{run.serial, run.part, run.uuid, run.attempt, run.verdict, now, {}};
            // A run that would now fail lists what the candidate fails. One that would now pass
            // fails nothing under the candidate, so it lists what its own stored limits failed,
            // the reason for the old verdict.
            c.checks =
                failed_checks(run, says(now, Verdict::Fail) ? candidate : stored_limits(run));
            tried.changed.push_back(std::move(c));
        }
    }
    std::size_t passed_then = 0;
    std::size_t passed_now = 0;
    for (const std::string& unit : units) {
        const auto found = first.find(unit);
        if (found == first.end()) {
            continue;  // its first attempt is not in the store: no first pass
        }
        // The division is by all the units, those without a known first attempt included: of four
        // units, three with a passing first attempt and one with none found, the yield is 3/4, not
        // 3/3.
        passed_then += says(found->second->verdict, Verdict::Pass) ? 1 : 0;
        passed_now += says(tried_verdict(*found->second, candidate), Verdict::Pass) ? 1 : 0;
    }
    tried.units = units.size();
    tried.first_pass_yield_then = share(passed_then, units.size());
    tried.first_pass_yield_now = share(passed_now, units.size());
    // Capability: the points --stats takes of each set, against that set and the candidate.
    for (const GroupStats& g : line_stats(runs, "", include_errors)) {
        for (const LimitVersionStats& v : g.versions) {
            // Both lists start as copies of the same measurements, so the entry at an index is the
            // same measurement in each; the writers pair them by index.
            TriedSet set{set_heading(v), v.measurements, v.measurements};
            for (MeasurementStats& m : set.now) {
                // Cleared before the candidate is looked up, so that a measurement the candidate
                // does not limit shows no limit rather than the one it was judged by. The count
                // and the other figures stay as they were.
                m.low.reset();
                m.high.reset();
                m.cpk.reset();
                m.ppk.reset();
                if (const CheckRow* check = check_row(m.name)) {
                    if (const CheckLimits given = check_limits(*check, candidate); given.limit) {
                        m.low = given.limit->lo;
                        m.high = given.limit->hi;
                    }
                }
                // Comes after the limits are set, since capability is measured against them.
                measurement_capability(m);
            }
            tried.sets.push_back(std::move(set));
        }
    }
    return tried;
}

std::string try_limits_text(const TriedLimits& tried) {
    std::string text =
        "try-limits " + printable(tried.candidate) +
        (tried.candidate_part.empty() ? "" : " (part " + printable(tried.candidate_part) + ")") +
        ": nothing stored\n";
    text += "units " + std::to_string(tried.units) + ", first-pass yield " +
            percent(tried.first_pass_yield_then) + " then, " + percent(tried.first_pass_yield_now) +
            " under the candidate\n";
    for (const TriedSet& set : tried.sets) {
        text += "judged by " + printable(set.heading) + "\n";
        // Room for any row: a Cpk of 1e+300 has as many digits.
        char line[2048];
        std::snprintf(line, sizeof line, "  %-9s %5s %14s %6s %6s %14s %6s %6s\n", "", "N",
                      "limits then", "Cpk", "Ppk", "candidate", "Cpk", "Ppk");
        text += line;
        for (std::size_t i = 0; i < set.then.size() && i < set.now.size(); ++i) {
            const MeasurementStats& a = set.then[i];
            const MeasurementStats& b = set.now[i];
            // The widths are those of the heading row and are minimums: a longer name or limit
            // pushes its row to the right and is not cut to the column.
            std::snprintf(line, sizeof line, "  %-9s %5zu %14s %6s %6s %14s %6s %6s\n",
                          a.name.c_str(), a.n, limits_text(a).c_str(), two(a.cpk).c_str(),
                          two(a.ppk).c_str(), limits_text(b).c_str(), two(b.cpk).c_str(),
                          two(b.ppk).c_str());
            text += line;
        }
    }
    if (tried.changed.empty()) {
        return text + "no verdict would change\n";
    }
    text += std::to_string(tried.changed.size()) +
            (tried.changed.size() == 1 ? " run's verdict would change"
                                       : " runs' verdicts would change") +
            " (serial, attempt, then, now, the checks):\n";
    for (const ChangedVerdict& c : tried.changed) {
        text += "  " + printable(serial_shown(c)) + "  attempt " + std::to_string(c.attempt) +
                "  " + c.then + " -> " + c.now + "  " + checks_shown(c) + "\n";
    }
    return text;
}

std::string try_limits_json(const TriedLimits& tried) {
    nlohmann::ordered_json out;
    out["candidate"] = tried.candidate;
    // An empty part is written as null, as are an empty serial and part in the changed runs below.
    out["part"] = tried.candidate_part.empty() ? nlohmann::ordered_json()
                                               : nlohmann::ordered_json(tried.candidate_part);
    out["units"] = tried.units;
    out["first_pass_yield_then"] = json_number_or_null(tried.first_pass_yield_then);
    out["first_pass_yield_now"] = json_number_or_null(tried.first_pass_yield_now);
    nlohmann::ordered_json sets = nlohmann::ordered_json::array();
    for (const TriedSet& set : tried.sets) {
        nlohmann::ordered_json measurements = nlohmann::ordered_json::object();
        for (std::size_t i = 0; i < set.then.size() && i < set.now.size(); ++i) {
            const MeasurementStats& a = set.then[i];
            const MeasurementStats& b = set.now[i];
            // Keyed by the measurement's name, under which the old and the candidate's limits
            // stand side by side. ordered_json keeps the keys in the order they are added, so the
            // measurements come in the order of the set.
            measurements[a.name] = {{"n", a.n},
                                    {"then",
                                     {{"low", json_number_or_null(a.low)},
                                      {"high", json_number_or_null(a.high)},
                                      {"cpk", json_number_or_null(a.cpk)},
                                      {"ppk", json_number_or_null(a.ppk)}}},
                                    {"now",
                                     {{"low", json_number_or_null(b.low)},
                                      {"high", json_number_or_null(b.high)},
                                      {"cpk", json_number_or_null(b.cpk)},
                                      {"ppk", json_number_or_null(b.ppk)}}}};
        }
        sets.push_back({{"heading", set.heading}, {"measurements", measurements}});
    }
    out["judged_by"] = sets;
    nlohmann::ordered_json changed = nlohmann::ordered_json::array();
    for (const ChangedVerdict& c : tried.changed) {
        // A braced list whose elements are all pairs beginning with a string becomes a JSON
        // object, so this adds one object to the array; the checks become an array of strings.
        changed.push_back(
            {{"serial",
              c.serial.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.serial)},
             {"part", c.part.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(c.part)},
             {"uuid", c.uuid},
             {"attempt", c.attempt},
             {"then", c.then},
             {"now", c.now},
             {"checks", c.checks}});
    }
    out["changed"] = changed;
    // A stored serial that is not UTF-8 is shown with U+FFFD, as --stats' own JSON shows it.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Gives one section element to be set into a page, not a whole document. Both returns close the
// section, and the text from the store and the limit sets goes through html_escaped or limits_text
// on its way into the tables.
std::string try_limits_section(const TriedLimits& tried) {
    std::string out = "<section class=\"try-limits\">\n<h2>Candidate limit set " +
                      html_escaped(tried.candidate) + " (nothing stored)</h2>\n";
    out += "<p>Units " + std::to_string(tried.units) + ": first-pass yield " +
           percent(tried.first_pass_yield_then) + " as judged, " +
           percent(tried.first_pass_yield_now) + " under the candidate.</p>\n";
    for (const TriedSet& set : tried.sets) {
        out += "<h3>Judged by " + html_escaped(set.heading) +
               "</h3>\n<table class=\"tried\">"
               "<tr><th>measurement</th><th>N</th><th>limits then</th><th>Cpk</th><th>Ppk</th>"
               "<th>candidate</th><th>Cpk</th><th>Ppk</th></tr>\n";
        for (std::size_t i = 0; i < set.then.size() && i < set.now.size(); ++i) {
            const MeasurementStats& a = set.then[i];
            const MeasurementStats& b = set.now[i];
            out += "<tr><td>" + html_escaped(a.name) + "</td><td>" + std::to_string(a.n) +
                   "</td><td>" + limits_text(a) + "</td><td>" + two(a.cpk) + "</td><td>" +
                   two(a.ppk) + "</td><td>" + limits_text(b) + "</td><td>" + two(b.cpk) +
                   "</td><td>" + two(b.ppk) + "</td></tr>\n";
        }
        out += "</table>\n";
    }
    if (tried.changed.empty()) {
        return out + "<p>No verdict would change.</p>\n</section>\n";
    }
    out +=
        "<h3>Runs whose verdict would change</h3>\n"
        "<table class=\"changed\"><tr><th>serial</th><th>attempt</th><th>then</th><th>now</th>"
        "<th>checks</th></tr>\n";
    for (const ChangedVerdict& c : tried.changed) {
        out += "<tr><td>" + html_escaped(serial_shown(c)) + "</td><td>" +
               std::to_string(c.attempt) + "</td><td>" + c.then + "</td><td>" + c.now +
               "</td><td>" + html_escaped(checks_shown(c)) + "</td></tr>\n";
    }
    return out + "</table>\n</section>\n";
}

}  // namespace adda
