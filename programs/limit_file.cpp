// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/limit_file.h"

#include <toml++/toml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "emulation/printable.h"

namespace adda {

namespace {

// ---- SHA-256 (FIPS 180-4), for the fingerprint of a limit set's file ----

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Rotates right: the bits that fall off the bottom come back at the top, so rotr(1, 7) is
// 0x02000000. n must lie in 1 to 31, since 0 would shift left by 32, which is undefined for a
// 32-bit value; the calls in compress pass 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Folds one 64-byte block into the running hash h. The caller pads the message to whole blocks and
// passes them in order, because the h left by one block is the start of the next. The sums rely on
// unsigned 32-bit wraparound.
void compress(std::array<std::uint32_t, 8>& h, const unsigned char* block) {
    std::array<std::uint32_t, 64> w{};
    // The first 16 words are read high byte first whatever the machine's own byte order: bytes 61
    // 62 63 80 (hex) become 0x61626380.
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
               (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    // The other 48 words are mixed from those 2, 7, 15 and 16 places back, so they must be filled
    // in rising order; at 16 the oldest one needed is w[0].
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on a copy, because the old h is still needed: it is added back word by word
    // at the end.
    std::array<std::uint32_t, 8> v = h;
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
        const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + ch + kRoundConstants[i] + w[i];
        const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
        const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + maj;
        // The words move down from the last to the first, so that none is overwritten before it is
        // copied. t1 and t2 are taken before the move because they need the old values.
        v[7] = v[6];
        v[6] = v[5];
        v[5] = v[4];
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = t1 + t2;
    }
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] += v[i];
    }
}

// ---- the file's values ----

constexpr std::size_t kMaxNameLength = 64;

std::string number_text(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return ec == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

// The words carry their article so that they fit into a message such as "voltage.low is a string,
// not a number". The default takes TOML's dates, times and date-times.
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

// One measurement of the file: what it is called, its unit, and whether it has a low side.
struct Measurement {
    // Used both as the key's prefix in messages ("voltage.low") and as the measurement's name in
    // them.
    const char* name;
    // The one text the table's unit key may hold; no value is converted by it.
    const char* unit;
};

// Turns a parsed TOML table into RunLimits. read() walks the top-level keys and hands each to the
// method for its kind; the first fault ends the reading, with its message in error_ and false
// passed up through the callers.
class LimitFileReader {
  public:
    // The path goes into messages as it is, so the caller passes it already made printable. The
    // error string is held by reference and must outlive the reader.
    LimitFileReader(const std::string& path, std::string& error) : path_(path), error_(error) {}

    // On false, limits may be partly filled, since each measurement is stored as soon as its table
    // passes. Callers should read into a RunLimits of their own and copy it on success, as
    // parse_limit_file does.
    bool read(const toml::table& root, RunLimits& limits) {
        LimitSetName set;
        bool have_id = false;
        bool have_version = false;
        // toml++ keeps a table sorted by key, so of several faults the one reported is the first
        // by key name, not by line. A key given twice does not get here: the parser refuses it.
        for (auto&& [key, node] : root) {
            const std::string name(key.str());
            if (name == "id" || name == "version" || name == "part") {
                std::string& value = name == "id"        ? set.id
                                     : name == "version" ? set.version
                                                         : set.part;
                if (!name_value(name, node, value)) {
                    return false;
                }
                // Presence is noted apart from the values, so that a missing id or version can be
                // told after the loop; part may be left out.
                have_id = have_id || name == "id";
                have_version = have_version || name == "version";
            } else if (name == "humidity" || name == "voltage") {
                const Measurement m{name == "humidity" ? "humidity" : "voltage",
                                    name == "humidity" ? "%RH" : "V"};
                std::optional<RangeLimit>& limit =
                    name == "humidity" ? limits.humidity : limits.voltage;
                std::optional<RangeLimit>& band =
                    name == "humidity" ? limits.warn_humidity : limits.warn_voltage;
                if (!range(m, node, limit, band)) {
                    return false;
                }
            } else if (name == "noise") {
                if (!noise(node, limits)) {
                    return false;
                }
            } else {
                // An unknown key is an error rather than skipped: a misspelt "voltge" would
                // otherwise leave the voltage without a limit and nobody told.
                return bad(key.source(), "unknown key '" + printable(name) +
                                             "' (the keys are id, version, part, humidity, "
                                             "voltage and noise)");
            }
        }
        // With both missing, the message names id. It has no line number, as there is no place in
        // the file to point to.
        if (!have_id || !have_version) {
            error_ = path_ + ": the limit set has no " + (have_id ? "version" : "id");
            return false;
        }
        limits.set = set;
        return true;
    }

  private:
    // Returns false so that a check can report and fail in one statement: return bad(...).
    bool bad(const toml::source_region& where, const std::string& why) {
        error_ = path_ + ":" + std::to_string(where.begin.line) + ": " + why;
        return false;
    }

    bool name_value(const std::string& name, const toml::node& node, std::string& value) {
        if (!node.is_string()) {
            return bad(node.source(), name + " is " + type_name(node) + ", not a string");
        }
        const std::string& text = node.as_string()->get();
        // Spaces are allowed within a name, but not a name of spaces alone, which would look empty
        // where it is shown.
        bool fits = !text.empty() && text.size() <= kMaxNameLength &&
                    text.find_first_not_of(' ') != std::string::npos;
        // Any byte of a UTF-8 character beyond ASCII fails here, whether char is signed (it is
        // negative, below 0x20) or unsigned (it is above 0x7E).
        for (const char c : text) {
            fits = fits && c >= 0x20 && c < 0x7F;
        }
        if (!fits) {
            return bad(node.source(), name + " '" + printable(text.substr(0, kMaxNameLength)) +
                                          "' is not 1 to 64 printable characters");
        }
        value = text;
        return true;
    }

    // A number of the measurement, into value and its text.
    bool number(const std::string& where, const toml::node& node, double& value,
                std::string& text) {
        // An integer's text is made from the integer itself, so it keeps its digits even where the
        // double has to round a very large value.
        if (const auto* integer = node.as_integer()) {
            value = static_cast<double>(integer->get());
            text = std::to_string(integer->get());
            return true;
        }
        if (const auto* real = node.as_floating_point(); real != nullptr) {
            // TOML has inf and nan as numbers. A nan would slip through the check for an inverted
            // limit, because comparisons such as low > high are false for it.
            if (!std::isfinite(real->get())) {
                return bad(node.source(), where + " is not a finite number");
            }
            value = real->get();
            text = number_text(value);
            return true;
        }
        return bad(node.source(), where + " is " + type_name(node) + ", not a number");
    }

    // The unit key is optional, but when given it must match exactly: a voltage table with "mV" is
    // refused rather than scaled.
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

    // The node as a table, or null once the error has been written; callers test the pointer, so
    // the false from bad() is dropped.
    const toml::table* table(const Measurement& m, const toml::node& node) {
        const toml::table* t = node.as_table();
        if (t == nullptr) {
            bad(node.source(), std::string(m.name) + " is " + type_name(node) + ", not a table");
        }
        return t;
    }

    // Reads low, high, warn_low and warn_high into local ranges and checks them together after the
    // loop, because a bound can be judged only when its partner is known. An output whose keys are
    // absent is left untouched, so an empty table passes and sets nothing.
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
        // Equal bounds pass: low 5 with high 5 accepts a single value.
        if (limit.lo && limit.hi && *limit.lo > *limit.hi) {
            return bad(limit_at, std::string(m.name) + ": low " + limit.lo_text +
                                     " is above high " + limit.hi_text);
        }
        if (have_band && !have_limit) {
            return bad(band_at, std::string(m.name) +
                                    ": a marginal band lies inside a limit: give low or high too");
        }
        if (have_band) {
            // A side the band leaves out is borrowed from the limit for this check. With a limit
            // of 20 to 80, warn_low 30 alone is tested as 30 to 80 and passes, while warn_low 90
            // alone becomes 90 to 80 and fails the last test.
            const std::optional<double> lo = band.lo ? band.lo : limit.lo;
            const std::optional<double> hi = band.hi ? band.hi : limit.hi;
            const bool inside = (!limit.lo || (lo && *lo >= *limit.lo)) &&
                                (!limit.hi || (hi && *hi <= *limit.hi)) &&
                                (!lo || !hi || *lo <= *hi);
            if (!inside) {
                return bad(band_at, std::string(m.name) + ": the marginal band " + band.lo_text +
                                        ":" + band.hi_text + " is not inside the limit " +
                                        limit.lo_text + ":" + limit.hi_text);
            }
            // The band is stored as given, without the borrowed side.
            band_out = band;
        }
        if (have_limit) {
            limit_out = limit;
        }
        return true;
    }

    // Counts must be TOML integers: 3.0 is a decimal number and is refused, though it is whole.
    bool counts(const std::string& where, const toml::node& node, std::uint32_t& value) {
        const auto* integer = node.as_integer();
        if (integer == nullptr) {
            return bad(node.source(),
                       where + " is " + type_name(node) + ", not a whole number of counts");
        }
        // Checked on the 64-bit value before the cast, as a negative or too large one would wrap
        // round in 32 bits; the upper bound fits with room to spare.
        if (integer->get() < 0 || integer->get() > 999999999) {
            return bad(node.source(), where + " " + std::to_string(integer->get()) +
                                          " is not a number of counts (0 or more)");
        }
        value = static_cast<std::uint32_t>(integer->get());
        return true;
    }

    // Noise has an upper side alone and is held in whole counts, so it does not go through
    // range(), and low or warn_low is an unknown key here.
    bool noise(const toml::node& node, RunLimits& limits) {
        const Measurement m{"noise", "counts"};
        const toml::table* t = table(m, node);
        if (t == nullptr) {
            return false;
        }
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
                if (!counts("noise." + name, value, v)) {
                    return false;
                }
                (name == "high" ? high : warn_high) = v;
                if (name == "warn_high") {
                    warn_at = value.source();
                }
            } else {
                return bad(key.source(),
                           "unknown key 'noise." + name + "' (noise has high, warn_high and unit)");
            }
        }
        if (warn_high && !high) {
            return bad(warn_at, "noise: a marginal band lies inside a limit: give high too");
        }
        // A band equal to the limit passes: high 10 takes a warn_high of 10 but not 11.
        if (warn_high && *warn_high > *high) {
            return bad(warn_at, "noise: the marginal band " + std::to_string(*warn_high) +
                                    " is not inside the limit " + std::to_string(*high));
        }
        limits.noise = high;
        limits.warn_noise = warn_high;
        return true;
    }

    std::string path_;
    std::string& error_;
};

// A range in words from the texts kept beside the numbers, so a bound is shown as it was read: "20
// to 80 %RH", "at least 20 %RH" or "at most 80 %RH".
std::string range_line(const std::optional<RangeLimit>& range, const char* unit) {
    if (!range) {
        return "none";
    }
    if (range->lo && range->hi) {
        return range->lo_text + " to " + range->hi_text + " " + unit;
    }
    return (range->lo ? "at least " + range->lo_text : "at most " + range->hi_text) + " " + unit;
}

}  // namespace

// Pads a copy of the bytes to whole 64-byte blocks, runs compress over them in order and writes
// the eight words as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes) {
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string message(bytes);
    // The length is taken before the padding is added, as it counts the bits of the message alone.
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    message += static_cast<char>(0x80);
    // Stops 8 bytes short of a block's end, where the length goes. A message of 3 bytes takes the
    // 0x80 byte and 52 zeros and fills one block; one of 56 bytes is already past the mark with
    // its 0x80 and runs on into a second.
    while (message.size() % 64 != 56) {
        message += '\0';
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        message += static_cast<char>((bits >> shift) & 0xFF);
    }
    for (std::size_t at = 0; at < message.size(); at += 64) {
        compress(h, reinterpret_cast<const unsigned char*>(message.data() + at));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : h) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            hex += kDigits[(word >> shift) & 0xF];
        }
    }
    return hex;
}

// Parses and checks the bytes of a limit file. limits is assigned as the last step, so a caller's
// limits stay as they were when this returns false.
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
    // read() has set the name whenever it returns true, so set can be dereferenced. The hash
    // covers the raw bytes: a changed comment or line ending gives another fingerprint though the
    // limits are the same.
    read.set->sha256 = sha256_hex(bytes);
    limits = read;
    return true;
}

// Reads the file once and passes the same bytes on for parsing and hashing, so the fingerprint
// belongs to the limits that were read. An empty file parses as an empty table and is then refused
// for having no id.
bool read_limit_file(const std::string& path, RunLimits& limits, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = printable(path) + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) {
        error = printable(path) + ": " + std::strerror(errno);
        return false;
    }
    return parse_limit_file(path, bytes.str(), limits, error);
}

// The limits as lines of text. The three lines about the set are left out when the limits have no
// set name; the three measurements are listed either way, with "none" for what is not given.
std::string limit_set_text(const RunLimits& limits) {
    std::string text;
    if (limits.set) {
        text += "limit set " + limits.set->id + " version " + limits.set->version + "\n";
        text += "part      " + (limits.set->part.empty() ? "any" : limits.set->part) + "\n";
        text += "sha256    " + limits.set->sha256 + "\n";
    }
    text += "humidity  limit " + range_line(limits.humidity, "%RH") + ", marginal band " +
            range_line(limits.warn_humidity, "%RH") + "\n";
    text += "voltage   limit " + range_line(limits.voltage, "V") + ", marginal band " +
            range_line(limits.warn_voltage, "V") + "\n";
    text +=
        "noise     limit " +
        (limits.noise ? "at most " + std::to_string(*limits.noise) + " counts" : "none") +
        ", marginal band " +
        (limits.warn_noise ? "at most " + std::to_string(*limits.warn_noise) + " counts" : "none") +
        "\n";
    return text;
}

}  // namespace adda
