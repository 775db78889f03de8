// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "adda_test/adda_test.h"
#include "backends/linux/csv_reading_log.h"
#include "backends/linux/write_fully.h"

namespace adda {

namespace {

std::string io_base_text(std::uint16_t io_base) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", io_base);
    return text;
}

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

std::string readings_text(const RunResult& result) {
    std::string text = std::to_string(result.tally.readings());
    if (result.planned_samples) {
        text += " of " + std::to_string(*result.planned_samples);
    } else if (result.planned_s) {
        text += " in " + fixed(result.elapsed_s, 3) + " s of " + shortest(*result.planned_s) + " s";
    }
    return text;
}

}  // namespace

std::string human_summary(const RunResult& result) {
    std::string out;
    out += "card      " + result.card.slot + "  I/O base " + io_base_text(result.card.io_base) +
           "  IRQ " + std::to_string(result.card.irq) + "\n";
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

const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::Incomplete: break;
    }
    return "incomplete";
}

}  // namespace

std::string json_summary(const RunResult& result) {
    nlohmann::ordered_json out;
    out["program"] = result.program;
    out["version"] = result.version;
    out["card"] = {{"slot", result.card.slot},
                   {"io_base", io_base_text(result.card.io_base)},
                   {"irq", result.card.irq}};
    out["started"] = utc_text(result.started_unix_ms, true);
    out["ended"] = utc_text(result.ended_unix_ms, true);
    out["readings"] = result.tally.readings();
    out["complete"] = result.complete();
    out["sample"] = figures(result.tally.sample());
    out["voltage"] = figures(result.tally.voltage());
    out["humidity"] = figures(result.tally.humidity());
    const RunLimits& limits = result.tally.limits();
    out["limits"] = {
        {"humidity", range_json(limits.humidity)},
        {"voltage", range_json(limits.voltage)},
        {"noise", limits.noise ? nlohmann::ordered_json(*limits.noise) : nlohmann::ordered_json()}};
    out["failures"] = nlohmann::ordered_json::array();
    for (const LimitFailure& failure : result.tally.failures()) {
        out["failures"].push_back({{"limit", failure.limit},
                                   {"readings", failure.readings},
                                   {"message", failure.message}});
    }
    out["verdict"] = verdict_word(result.verdict());
    // Text from outside (a slot, a host name) is never a reason to fail the report.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

std::string xml_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\n': out += "&#10;"; break;
            default:
                // XML 1.0 has no place for the other control characters.
                out += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? '?' : c;
        }
    }
    return out;
}

// Element text keeps its line ends.
std::string xml_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += c;
        } else {
            out += xml_escaped(std::string_view(&c, 1));
        }
    }
    return out;
}

std::string range_text(const RangeLimit& range) {
    return range.lo_text + ":" + range.hi_text;
}

}  // namespace

std::string junit_report(const RunResult& result, const std::string& hostname) {
    const RunLimits& limits = result.tally.limits();
    const std::vector<LimitFailure> failures = result.tally.failures();
    const std::string seconds = fixed(result.elapsed_s, 3);
    const std::string classname = xml_escaped(result.program) + ".loopback";
    struct Case {
        const char* name;
        bool given;
    };
    const Case limit_cases[] = {{"humidity", limits.humidity.has_value()},
                                {"voltage", limits.voltage.has_value()},
                                {"noise", limits.noise.has_value()}};
    int tests = 1;
    for (const Case& c : limit_cases) {
        tests += c.given ? 1 : 0;
    }
    const int errors = result.complete() && result.card_found ? 0 : 1;

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuite name=\"adda_test\" timestamp=\"" + utc_text(result.started_unix_ms, false) +
           "\" hostname=\"" + xml_escaped(hostname.empty() ? "localhost" : hostname) +
           "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures.size()) + "\" errors=\"" + std::to_string(errors) +
           "\" time=\"" + seconds + "\">\n";
    out += "  <properties>\n";
    const auto property = [&](const std::string& name, const std::string& value) {
        out += "    <property name=\"" + name + "\" value=\"" + xml_escaped(value) + "\"/>\n";
    };
    property("slot", result.card.slot);
    property("io_base", io_base_text(result.card.io_base));
    property("irq", std::to_string(result.card.irq));
    property("readings", std::to_string(result.tally.readings()));
    if (limits.humidity) {
        property("limit.humidity", range_text(*limits.humidity));
    }
    if (limits.voltage) {
        property("limit.voltage", range_text(*limits.voltage));
    }
    if (limits.noise) {
        property("limit.noise", std::to_string(*limits.noise));
    }
    out += "  </properties>\n";
    out += "  <testcase name=\"readings\" classname=\"" + classname + "\" time=\"" + seconds + "\"";
    if (!result.card_found) {
        out += ">\n    <error type=\"no card\" message=\"" + xml_escaped(CARD_NOT_FOUND) +
               "\"/>\n  </testcase>\n";
    } else if (result.complete()) {
        out += "/>\n";
    } else {
        out += ">\n    <error type=\"incomplete\" message=\"" + xml_escaped(result.verdict_line()) +
               "\"/>\n  </testcase>\n";
    }
    for (const Case& c : limit_cases) {
        if (!c.given) {
            continue;
        }
        out.append("  <testcase name=\"")
            .append(c.name)
            .append("\" classname=\"")
            .append(classname)
            .append("\" time=\"")
            .append(seconds)
            .append("\"");
        const LimitFailure* missed = nullptr;
        for (const LimitFailure& failure : failures) {
            if (failure.limit == c.name) {
                missed = &failure;
            }
        }
        if (missed == nullptr) {
            out += "/>\n";
            continue;
        }
        out += ">\n    <failure type=\"" + std::string(c.name) + "\" message=\"" +
               xml_escaped(missed->message) + "\">" + xml_text(missed->message) +
               "</failure>\n  </testcase>\n";
    }
    out +=
        "  <system-out>" +
        xml_text(result.card_found ? human_summary(result) : std::string(CARD_NOT_FOUND) + "\n") +
        "</system-out>\n";
    out += "  <system-err/>\n";
    out += "</testsuite>\n";
    return out;
}

namespace {

// A new, hidden file beside path (".NAME.XXXXXX"), open for writing; -1 with error set.
int temp_file_beside(const std::string& path, std::string& temp, std::string& error) {
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
           ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "--junit: cannot write a new file beside '" + path + "': " + std::strerror(errno);
    }
    return fd;
}

}  // namespace

bool report_folder_takes_files(const std::string& path, std::string& error) {
    std::string temp;
    const int fd = temp_file_beside(path, temp, error);
    if (fd < 0) {
        return false;
    }
    close(fd);
    unlink(temp.c_str());
    // No report can be renamed over a folder: say so now, not after the run.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = "--junit: cannot write '" + path + "': " + std::strerror(EISDIR);
        return false;
    }
    return true;
}

bool write_file_by_rename(const std::string& path, std::string_view text, std::string& error) {
    std::string temp;
    const int fd = temp_file_beside(path, temp, error);
    if (fd < 0) {
        return false;
    }
    // As a file created with open(2) would be: 0666 less the umask.
    const mode_t mask = umask(0);
    umask(mask);
    int err = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (err == 0) {
        err = write_fully(fd, text);
    }
    if (err == 0 && fsync(fd) != 0) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(temp.c_str());
        error = "--junit: cannot write '" + path + "': " + std::strerror(err);
        return false;
    }
    return true;
}

}  // namespace adda
