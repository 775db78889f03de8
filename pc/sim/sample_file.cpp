// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/sim/sample_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "formats/parse_number.h"
#include "host/host_calls.h"

namespace adda {

namespace {

// A word is a few characters: a longer line is no word, and is never kept whole.
constexpr std::size_t kLineLimit = 256;
// Of a bad line, the message quotes this much.
constexpr std::size_t kQuoteLimit = 60;

// Cuts at 60 bytes and marks the cut with dots, so a long line cannot flood the message.
std::string quoted(std::string_view line) {
    if (line.size() <= kQuoteLimit) {
        return "'" + std::string(line) + "'";
    }
    return "'" + std::string(line.substr(0, kQuoteLimit)) + "...'";
}

// Returns false in every case, so that a caller can set the error and fail in one statement.
bool bad(const std::string& path, unsigned long number, const std::string& what,
         std::string& error) {
    error = "--sample-file: '" + path + "' line " + std::to_string(number) + ": " + what;
    return false;
}

}  // namespace

bool read_sample_file(const std::string& path, std::vector<std::uint16_t>& words,
                      std::string& error) {
    // What the name is, before it is opened: a device (/dev/zero, a terminal) is no file of
    // words. A FIFO is read as it comes, so that a generator can feed the card.
    struct stat named {};
    const HostCalls& host = host_calls();
    if (host.stat(path.c_str(), &named) != 0) {
        error = "--sample-file: cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(named.st_mode) && !S_ISFIFO(named.st_mode)) {
        error = "--sample-file: '" + path + "' is not a file or a FIFO";
        return false;
    }
    int fd = -1;
    // Opening a FIFO waits for its writer, and a signal can interrupt the wait.
    do {
        fd = host.open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    struct stat opened {};
    if (fd < 0 || host.fstat(fd, &opened) != 0) {
        // The message is built before close, which could change errno.
        error = "--sample-file: cannot read '" + path + "': " + std::strerror(errno);
        if (fd >= 0) {
            host.close(fd);
        }
        return false;
    }
    // The type was checked on the name. The same device and inode show that the check holds for
    // the opened file too.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        host.close(fd);
        error = "--sample-file: '" + path + "' changed while it was opened";
        return false;
    }

    // Words gather here and reach the caller only on success, so a failure leaves words as it was.
    std::vector<std::uint16_t> read;
    std::string line;  // the line so far, at most kLineLimit bytes of it
    bool too_long = false;
    unsigned long number = 1;
    // Judges the finished line and makes ready for the next. A failure ends the reading, so
    // too_long is never reset.
    const auto take_line = [&]() {
        if (too_long) {
            return bad(path, number,
                       quoted(line) + " is longer than " + std::to_string(kLineLimit) +
                           " bytes: no 16-bit word",
                       error);
        }
        std::string_view word(line);
        const auto first = word.find_first_not_of(" \t\r");
        word = first == std::string_view::npos ? std::string_view() : word.substr(first);
        // For blanks alone, find_last_not_of gives npos, and npos + 1 wraps to 0: an empty word. A
        // line " 0x1F\r" becomes "0x1F".
        word = word.substr(0, word.find_last_not_of(" \t\r") + 1);
        std::uint64_t value = 0;
        if (!parse_number(word, NumberBase::kDecimalOrHex, 0xFFFF, value)) {
            return bad(path, number, quoted(word) + " is not a 16-bit word (0 to 0xFFFF)", error);
        }
        // Tested before the word is added, so a file of exactly the limit passes.
        if (read.size() >= kSampleFileWordLimit) {
            return bad(path, number, "more than " + std::to_string(kSampleFileWordLimit) + " words",
                       error);
        }
        read.push_back(static_cast<std::uint16_t>(value));
        line.clear();
        ++number;
        return true;
    };
    char chunk[4096];
    bool ok = true;
    ssize_t n = 0;
    // After EINTR n is -1, the inner loop does nothing and the read is repeated. Zero is the end
    // of the file.
    while (ok && ((n = host.read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
        for (ssize_t i = 0; ok && i < n; ++i) {
            if (chunk[i] == '\n') {
                ok = take_line();
            } else if (line.size() < kLineLimit) {
                line += chunk[i];
            } else {
                too_long = true;
            }
        }
    }
    // errno counts only if the last read failed, and is saved before close.
    const int read_err = n < 0 ? errno : 0;
    host.close(fd);
    if (!ok) {
        return false;
    }
    if (read_err != 0) {
        error = "--sample-file: reading '" + path + "' failed: " + std::strerror(read_err);
        return false;
    }
    // The last line may lack its newline. After a final newline line is empty, and no extra word
    // is expected.
    if (!line.empty() && !take_line()) {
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
