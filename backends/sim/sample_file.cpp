// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/sim/sample_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "emulation/parse_number.h"

namespace adda {

// Collects the words in a local vector and hands them over only once the whole file has been read
// and parsed, so words keeps its earlier contents on every false return.
bool read_sample_file(const std::string& path, std::vector<std::uint16_t>& words,
                      std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "--sample-file: cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint16_t> read;
    std::string line;
    for (unsigned long number = 1; std::getline(in, line); ++number) {
        std::string_view word(line);
        const auto first = word.find_first_not_of(" \t\r");
        word = first == std::string_view::npos ? std::string_view() : word.substr(first);
        // On a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the word stays
        // empty.
        word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
        std::uint64_t value = 0;
        if (!parse_number(word, NumberBase::kDecimalOrHex, 0xFFFF, value)) {
            error = "--sample-file: '" + path + "' line " + std::to_string(number) + ": '" +
                    std::string(word) + "' is not a 16-bit word (0 to 0xFFFF)";
            return false;
        }
        read.push_back(static_cast<std::uint16_t>(value));
    }
    // getline ends the loop both at the end of the file and on a read error; bad() tells them
    // apart, so a partly read file is not taken for a whole one.
    if (in.bad()) {
        error = "--sample-file: reading '" + path + "' failed";
        return false;
    }
    if (read.empty()) {
        error = "--sample-file: '" + path + "' holds no words";
        return false;
    }
    words = std::move(read);
    return true;
}

}  // namespace adda
