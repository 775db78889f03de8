// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/reading_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "formats/printable.h"
#include "formats/record_lines.h"
#include "host/write_fully.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

namespace {

// A text as a JSON string: its quotes, backslashes and control characters escaped.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped. As 195 it passes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Splits the count into whole seconds for the calendar and a remainder for the fraction: 1500
// gives 1970-01-01T00:00:01.500Z.
std::string utc_ms_text(std::int64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(unix_ms % 1000));
    return text;
}

}  // namespace

std::string ReadingStream::line(const std::string& slot, const std::string& serial,
                                std::uint64_t reading, std::int64_t unix_ms, std::int16_t sample,
                                const std::string& voltage, std::int16_t humidity) {
    // Everything but the voltage takes at most 112 characters with a four-digit year (56 fixed, 20
    // for the reading, 24 for the time, 6 each for sample and humidity), which leaves 47 for the
    // voltage. A longer one would be cut by snprintf and lose the line end, so text of open
    // length, slot and serial, is joined outside this buffer.
    char figures[160];
    std::snprintf(figures, sizeof figures,
                  ",\"reading\":%llu,\"time\":\"%s\",\"sample\":%d,\"voltage\":%s,"
                  "\"humidity\":%d}\n",
                  static_cast<unsigned long long>(reading), utc_ms_text(unix_ms).c_str(),
                  static_cast<int>(sample), voltage.c_str(), static_cast<int>(humidity));
    return "{\"slot\":" + json_string(report_text(slot)) + ",\"serial\":" +
           (serial.empty() ? std::string("null") : json_string(report_text(serial))) + figures;
}

std::string ReadingStream::end_line(std::int64_t unix_ms, const std::string& slot,
                                    const std::string& verdict, int exit,
                                    const std::string& batch) {
    return "{\"end\":\"" + utc_ms_text(unix_ms) +
           "\",\"slot\":" + (slot.empty() ? std::string("null") : json_string(report_text(slot))) +
           ",\"verdict\":" + json_string(verdict) + ",\"exit\":" + std::to_string(exit) +
           (batch.empty() ? std::string() : ",\"batch\":" + json_string(report_text(batch))) +
           "}\n";
}

// Keeps the moment of the register read, so that record() stamps its line with that time and not
// with the later time of writing. read_seen_ stays set from then on: a record() without a new call
// here repeats the last time.
void ReadingStream::register_read() {
    read_at_ = now_();
    read_seen_ = true;
    if (inner_ != nullptr) {
        inner_->register_read();
    }
}

void ReadingStream::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    // Counted before the line is made, so the first reading is number 1.
    ++readings_;
    const std::string text =
        line(slot_ ? slot_() : std::string(), serial_, readings_, read_seen_ ? read_at_ : now_(),
             sample, voltage_text(voltage), humidity);
    // One write of a line shorter than PIPE_BUF: it reaches a pipe's reader whole, between the
    // other cards' lines. A reader that went away (EPIPE) ends the run as a failure,
    // whose end writes every report.
    if (const int err = write_fully(fd_, text); err != 0) {
        throw_run_failure(exit_status::kNoAccess, "--stream: writing a reading failed: %s",
                          err == EPIPE ? "its reader went away" : std::strerror(err));
    }
    // Reached only once the line is written: a reading whose write failed is not handed on to
    // inner_.
    if (inner_ != nullptr) {
        inner_->record(sample, voltage, humidity);
    }
}

}  // namespace adda
