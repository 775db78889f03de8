// SPDX-License-Identifier: GPL-2.0-or-later
#include "limits/limit_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "formats/number_text.h"
#include "formats/printable.h"
#include "host/shared_library.h"
#include "measurements/measurements.h"

namespace adda {

namespace {

// ---- the file's values ----

constexpr std::size_t kMaxNameLength = 64;

// The function-local static is built on the first call and shared after that: sha256_hex looks up
// its symbols here, and parse_limit_file asks the same object what was missing when the digest
// could not be made.
SharedLibrary& libcrypto() {
    static SharedLibrary library("libcrypto.so.3", "libssl3");
    return library;
}

// Each answer carries its article so that it reads on after "is" in an error line, as in "id is an
// integer, not a string". The default takes the date, time and date-time nodes.
const char* type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a decimal number";
        case toml::node_type::boolean: return "true or false";
        default: return "a date or time";
    }
}

// The keys the file may hold: the set's names, then a table for each check a limit may be
// given for. "id, version, part, humidity, voltage and noise".
std::string file_keys() {
    // These three must stay the names LimitFileReader::read tests for; the rest follow
    // user_checks() by themselves.
    std::vector<std::string> keys = {"id", "version", "part"};
    for (const CheckRow& check : user_checks()) {
        keys.emplace_back(check.name);
    }
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // With six keys, index 0 gets nothing before it, indexes 1 to 4 a comma, and index 5 " and
        // ", since 5 + 1 is the size.
        out += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
    }
    return out;
}

// A check of the file: its name and the unit it is measured in.
struct Measurement {
    // Both pointers are borrowed from the check and quantity rows; nothing here copies or frees
    // their text.
    const char* name;
    const char* unit;
};

Measurement measurement_of(const CheckRow& check) {
    return {check.name, quantity_row(check.quantity).unit};
}

// Walks a parsed table and stops at the first fault, with its line in error_. The reader holds
// error by reference, so the caller's string must outlive it.
class LimitFileReader {
  public:
    LimitFileReader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    // On false, limits may already hold the checks taken before the fault, so the caller passes a
    // scratch RunLimits. Keys come in the table's sorted order: of two faults, the one reported is
    // the first by key, not by line.
    bool read(const toml::table& root, RunLimits& limits) {
        LimitSetName set;
        bool have_id = false;
        bool have_version = false;
        for (auto&& [key, node] : root) {
            const std::string name(key.str());
            if (name == "id" || name == "version" || name == "part") {
                // The reference picks the field, so one name_value call serves all three keys.
                std::string& value = name == "id"        ? set.id
                                     : name == "version" ? set.version
                                                         : set.part;
                if (!name_value(name, node, value)) {
                    return false;
                }
                // Only id and version are tracked, as part may be left out. name_value refuses an
                // empty string, so an empty part after a good read means the key was not given.
                have_id = have_id || name == "id";
                have_version = have_version || name == "version";
            } else if (const CheckRow* check = user_check(name)) {
                // Declared inside the loop, so no limit or band of one check carries over to the
                // next.
                CheckLimits given;
                // A span takes whole counts with an upper side only; the other forms take decimal
                // bounds on either side. Both fill given, which is handed on only when the whole
                // table was good.
                if (!(check->form == LimitForm::Span
                          ? span(measurement_of(*check), node, given)
                          : range(measurement_of(*check), node, given.limit, given.band))) {
                    return false;
                }
                // take is not null here, because user_check filters out rows without one. A table
                // that holds only a unit still gets here, with both limit and band empty.
                check->take(limits, given);
            } else {
                return bad(key.source(), "unknown key '" + printable(name) + "' (the keys are " +
                                             file_keys() + ")");
            }
        }
        // With both missing, the message names id. There is no node to point at, so the line is
        // written without bad() and its line number.
        if (!have_id || !have_version) {
            error_ = path_ + ": the limit set has no " + (have_id ? "version" : "id");
            return false;
        }
        // Set last, once every key has passed. Its sha256 is still empty: parse_limit_file fills
        // it in from the bytes.
        limits.set = set;
        return true;
    }

  private:
    // The check a limit may be given for by this name, or null.
    static const CheckRow* user_check(const std::string& name) {
        // A row with no take function cannot receive limits, so its name is answered like one that
        // no row has: as an unknown key.
        const CheckRow* check = check_row(name);
        return check != nullptr && check->take != nullptr ? check : nullptr;
    }

    // Always returns false, so a caller can report a fault and leave in one statement.
    bool bad(const toml::source_region& where, const std::string& why) {
        error_ = path_ + ":" + std::to_string(where.begin.line) + ": " + why;
        return false;
    }

    bool name_value(const std::string& name, const toml::node& node, std::string& value) {
        if (!node.is_string()) {
            return bad(node.source(), name + " is " + type_name(node) + ", not a string");
        }
        const std::string& text = node.as_string()->get();
        // The size counts bytes, which are also characters here, since the loop below lets only
        // ASCII through. A name made only of spaces is refused.
        bool fits = !text.empty() && text.size() <= kMaxNameLength &&
                    text.find_first_not_of(' ') != std::string::npos;
        for (const char c : text) {
            // A byte of 0x80 or more is negative where char is signed and fails the first test;
            // where char is unsigned it fails the second. Refusing control characters also keeps
            // line breaks out of id and version, which group_key in line_stats.cpp relies on as
            // its separator.
            fits = fits && c >= 0x20 && c < 0x7F;
        }
        if (!fits) {
            // Cut before it is made printable, so that a very long value cannot flood the error
            // line.
            return bad(node.source(), name + " '" + printable(text.substr(0, kMaxNameLength)) +
                                          "' is not 1 to 64 printable characters");
        }
        value = text;
        return true;
    }

    // A number of the measurement, into value and its text.
    bool number(const std::string& where, const toml::node& node, double& value,
                std::string& text) {
        // An integer is as good as a decimal, so 30 and 30.0 are both taken. The text comes from
        // the integer itself, and keeps its digits even past 2^53, where the double would round.
        if (const auto* integer = node.as_integer()) {
            value = static_cast<double>(integer->get());
            text = std::to_string(integer->get());
            return true;
        }
        if (const auto* real = node.as_floating_point(); real != nullptr) {
            // TOML can spell inf and nan. A nan would slip through the low-above-high test, as
            // every ordering comparison with it is false.
            if (!std::isfinite(real->get())) {
                return bad(node.source(), where + " is not a finite number");
            }
            value = real->get();
            text = exact(value);
            return true;
        }
        return bad(node.source(), where + " is " + type_name(node) + ", not a number");
    }

    // The unit is optional, but when given it must match exactly: nothing is converted, and a
    // difference in case is a mismatch.
    bool unit(const Measurement& m, const toml::node& node) {
        const std::string where = std::string(m.name) + ".unit";
        if (!node.is_string()) {
            return bad(node.source(), where + " is " + type_name(node) + ", not a string");
        }
        if (node.as_string()->get() != m.unit) {
            return bad(node.source(), where + " '" + printable(node.as_string()->get()) +
                                          "' is not " + m.unit + ", the unit " + m.name +
                                          " is measured in");
        }
        return true;
    }

    // Null means the error is already written, so callers only return false. The pointer belongs
    // to the parsed root and lives as long as it does.
    const toml::table* table(const Measurement& m, const toml::node& node) {
        const toml::table* t = node.as_table();
        if (t == nullptr) {
            bad(node.source(), std::string(m.name) + " is " + type_name(node) + ", not a table");
        }
        return t;
    }

    // Bounds are gathered in locals and compared only after the loop, because "high" is visited
    // before "low". The outputs are written once nothing can fail any more.
    bool range(const Measurement& m, const toml::node& node, std::optional<RangeLimit>& limit_out,
               std::optional<RangeLimit>& band_out) {
        const toml::table* t = table(m, node);
        if (t == nullptr) {
            return false;
        }
        RangeLimit limit;
        RangeLimit band;
        toml::source_region limit_at{};
        toml::source_region band_at{};
        bool have_limit = false;
        bool have_band = false;
        for (auto&& [key, value] : *t) {
            const std::string name(key.str());
            const std::string where = std::string(m.name) + "." + name;
            double v = 0;
            std::string text;
            if (name == "unit") {
                if (!unit(m, value)) {
                    return false;
                }
                // A unit is not a bound: going on would count it as part of the band.
                continue;
            }
            const bool is_limit = name == "low" || name == "high";
            const bool is_band = name == "warn_low" || name == "warn_high";
            if (!is_limit && !is_band) {
                return bad(key.source(), "unknown key '" + where + "' (" + m.name +
                                             " has low, high, warn_low, warn_high and unit)");
            }
            if (!number(where, value, v, text)) {
                return false;
            }
            // These two choices pick one of four bounds. For warn_high = 55, is_limit is false and
            // low is false, so band.hi becomes 55 and its text "55".
            RangeLimit& r = is_limit ? limit : band;
            const bool low = name == "low" || name == "warn_low";
            (low ? r.lo : r.hi) = v;
            (low ? r.lo_text : r.hi_text) = text;
            // The table is kept in the order of its keys, not of the file: the line that says
            // what is wrong is the low bound's for an inverted limit, and the band's first.
            if (name == "low") {
                limit_at = value.source();
            }
            if (is_band && (!have_band || value.source().begin.line < band_at.begin.line)) {
                band_at = value.source();
            }
            (is_limit ? have_limit : have_band) = true;
        }
        // Equal bounds pass: low 50 with high 50 allows that one value. A limit with one side has
        // nothing to compare.
        if (limit.lo && limit.hi && *limit.lo > *limit.hi) {
            return bad(limit_at, std::string(m.name) + ": low " + limit.lo_text +
                                     " is above high " + limit.hi_text);
        }
        // Tested before band_inside, so that a band with no limit at all gets a message saying
        // what to add.
        if (have_band && !have_limit) {
            return bad(band_at, std::string(m.name) +
                                    ": a marginal band lies inside a limit: give low or high too");
        }
        if (have_band) {
            if (!band_inside(band, limit)) {
                return bad(band_at, std::string(m.name) + ": the marginal band " + band.lo_text +
                                        ":" + band.hi_text + " is not inside the limit " +
                                        limit.lo_text + ":" + limit.hi_text);
            }
            band_out = band;
        }
        // Without low or high the output stays empty, which means no limit rather than a limit
        // with two open sides.
        if (have_limit) {
            limit_out = limit;
        }
        return true;
    }

    // Takes a TOML integer only: 40.0 is refused, though its value is whole.
    bool counts(const std::string& where, const toml::node& node, std::uint32_t& value) {
        const auto* integer = node.as_integer();
        if (integer == nullptr) {
            return bad(node.source(),
                       where + " is " + type_name(node) + ", not a whole number of counts");
        }
        // The upper bound is below the largest 32-bit unsigned value, so the cast that follows
        // cannot wrap.
        if (integer->get() < 0 || integer->get() > 999999999) {
            return bad(node.source(), where + " " + std::to_string(integer->get()) +
                                          " is not a number of counts (0 or more)");
        }
        value = static_cast<std::uint32_t>(integer->get());
        return true;
    }

    // A span's limit and band: whole numbers of counts, "high" and "warn_high".
    bool span(const Measurement& m, const toml::node& node, CheckLimits& given) {
        const toml::table* t = table(m, node);
        if (t == nullptr) {
            return false;
        }
        // Optionals keep a limit of 0 counts apart from a limit not given.
        std::optional<std::uint32_t> high;
        std::optional<std::uint32_t> warn_high;
        toml::source_region warn_at{};
        for (auto&& [key, value] : *t) {
            const std::string name(key.str());
            std::uint32_t v = 0;
            if (name == "unit") {
                if (!unit(m, value)) {
                    return false;
                }
            } else if (name == "high" || name == "warn_high") {
                if (!counts(std::string(m.name) + "." + name, value, v)) {
                    return false;
                }
                (name == "high" ? high : warn_high) = v;
                if (name == "warn_high") {
                    warn_at = value.source();
                }
            } else {
                return bad(key.source(), "unknown key '" + std::string(m.name) + "." + name +
                                             "' (" + m.name + " has high, warn_high and unit)");
            }
        }
        // Must come before the comparison below, which reads *high without testing it.
        if (warn_high && !high) {
            return bad(warn_at, std::string(m.name) +
                                    ": a marginal band lies inside a limit: give high too");
        }
        // A band equal to the limit is allowed: with high 40, warn_high 40 passes and 41 is
        // refused.
        if (warn_high && *warn_high > *high) {
            return bad(warn_at, std::string(m.name) + ": the marginal band " +
                                    std::to_string(*warn_high) + " is not inside the limit " +
                                    std::to_string(*high));
        }
        // Turns a count into the range form the other checks use, with no low side: 40 becomes an
        // upper bound of 40.0 with the text "40". A double holds any 32-bit count exactly, and an
        // absent count stays absent.
        const auto at_most = [](const std::optional<std::uint32_t>& counts) {
            std::optional<RangeLimit> range;
            if (counts) {
                range = RangeLimit{std::nullopt, static_cast<double>(*counts), "",
                                   std::to_string(*counts)};
            }
            return range;
        };
        given = {at_most(high), at_most(warn_high)};
        return true;
    }

    // Already made printable by parse_limit_file, so messages use it as it is.
    std::string path_;
    std::string& error_;
};

// A limit or band in words for --check-limits: "30 to 60 %RH", "at most 40 counts", "none".
std::string limit_line(const std::optional<RangeLimit>& range, const char* unit) {
    return range ? range_words(*range, unit) : "none";
}

}  // namespace

// Returns an empty string when libcrypto, a symbol or the digest fails; the caller must test for
// that.
std::string sha256_hex(std::string_view bytes) {
    // libcrypto's digest: the fingerprint another tool (sha256sum) gives for the same file.
    // libcrypto is loaded here, when a limit set is read, not at every start (a store on a
    // server has it mapped already, through libpq).
    static auto* const digest_of =
        reinterpret_cast<decltype(EVP_Digest)*>(libcrypto().symbol("EVP_Digest"));
    // Looked up once per process: a null found on the first call stays null for later ones.
    // decltype takes the signature from OpenSSL's header, so the cast follows its declaration.
    static auto* const sha256 =
        reinterpret_cast<decltype(EVP_sha256)*>(libcrypto().symbol("EVP_sha256"));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The null tests come first, so neither pointer is called unless both were found.
    if (digest_of == nullptr || sha256 == nullptr ||
        digest_of(bytes.data(), bytes.size(), digest.data(), &length, sha256(), nullptr) != 1) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int at = 0; at < length; ++at) {
        // High half first: the byte 0xA7 gives "a7". The 32 bytes of a SHA-256 make 64 digits.
        hex += kDigits[digest[at] >> 4];
        hex += kDigits[digest[at] & 0xF];
    }
    return hex;
}

// Parses, checks and hashes into a local RunLimits, and copies it out only when all three have
// succeeded.
bool parse_limit_file(const std::string& path, std::string_view bytes, RunLimits& limits,
                      std::string& error) {
    const std::string shown = printable(path);
    toml::table root;
    try {
        root = toml::parse(bytes, path);
    } catch (const toml::parse_error& e) {
        error =
            shown + ":" + std::to_string(e.source().begin.line) + ": " + printable(e.description());
        return false;
    }
    RunLimits read;
    if (!LimitFileReader(shown, error).read(root, read)) {
        return false;
    }
    // set is filled in here, because read() returns true only after assigning it. The hash covers
    // the raw bytes, so even a changed comment in the file gives another fingerprint.
    read.set->sha256 = sha256_hex(bytes);
    if (read.set->sha256.empty()) {
        const std::string missing = libcrypto().missing();
        error = shown + ": its SHA-256: " + (missing.empty() ? "libcrypto failed" : missing);
        return false;
    }
    // Replaces the whole of limits, so anything the caller had in it before is gone.
    limits = read;
    return true;
}

bool read_limit_file(const std::string& path, RunLimits& limits, std::string& error) {
    const std::string shown = printable(path);
    // Non-blocking: a FIFO with no writer would hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        // errno is used before close, which may change it. The descriptor can be open here, when
        // it was fstat that failed.
        error = shown + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // A folder opens, and reads as nothing: it would pass for a file with no id.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        error = shown + ": is a folder, not a limit file";
        return false;
    }
    // Nor is a FIFO (never waited on) or a device (/dev/zero, never read to its end).
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        error = shown + (S_ISFIFO(st.st_mode) ? ": is a FIFO" : ": is not a regular file") +
                ", not a limit file";
        return false;
    }
    std::string bytes;
    std::array<char, 4096> buffer{};
    for (;;) {
        // A read may return less than the buffer holds, so only 0 is taken as the end of the file.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // A signal interrupted the read before it gave any bytes; it is tried again.
            if (errno == EINTR) {
                continue;
            }
            error = shown + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        // A huge file, or one that never ends (a pipe, a device), is no limit set: it is not
        // read to its end into memory.
        if (bytes.size() > kMaxLimitFileBytes) {
            // The size is tested after each append, so at most one buffer beyond the limit is ever
            // held. A file of exactly 1 MiB is still accepted.
            close(fd);
            error = shown + ": is larger than 1 MiB, not a limit file";
            return false;
        }
    }
    close(fd);
    return parse_limit_file(path, bytes, limits, error);
}

std::string limit_set_text(const RunLimits& limits) {
    std::string text;
    // Limits that came from no file have no set; these three lines are then left out and only the
    // checks are listed.
    if (limits.set) {
        text += "limit set " + limits.set->id + " version " + limits.set->version + "\n";
        text += "part      " + (limits.set->part.empty() ? "any" : limits.set->part) + "\n";
        text += "sha256    " + limits.set->sha256 + "\n";
    }
    for (const CheckRow& check : user_checks()) {
        // Every check gets a line, also one with no limit, which shows "none" for both parts.
        const CheckLimits given = check_limits(check, limits);
        const char* unit = quantity_row(check.quantity).unit;
        std::string name = check.name;
        // Pads to ten columns, but leaves at least one space: "humidity" (8) is filled to 10, and
        // a name of 12 characters to 13.
        name.resize(std::max<std::size_t>(name.size() + 1, 10), ' ');
        text += name + "limit " + limit_line(given.limit, unit) + ", marginal band " +
                limit_line(given.band, unit) + "\n";
    }
    return text;
}

}  // namespace adda
