// SPDX-License-Identifier: GPL-2.0-or-later
// A record of readings read back: its lines split as they come (never more than kMaxRecordLine
// bytes of one kept), its header, each reading parsed and checked, the order of their times
// and the one card they come from. The bytes come from the caller's reads, so that the file,
// standard input and a stop stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "formats/record_lines.h"

namespace adda {

// What one read of the record gave: bytes in the buffer, the record's end, a failure (with
// its errno value, never taken as the end), or a stop the caller was asked for, which ends
// the reading before anything more is taken.
struct RecordChunk {
    enum class Kind { Bytes, End, Failed, Stopped };
    Kind kind = Kind::End;
    std::size_t size = 0;  // Bytes: how many
    int error = 0;         // Failed: the errno value
};
using RecordRead = std::function<RecordChunk(char* buffer, std::size_t capacity)>;

// What is wrong with a reading that parsed, or "": the text after "NAME line N: ".
using RecordCheck = std::function<std::string(const RecordedReading&)>;
// A reading that passed every check, in the record's order.
using RecordTake = std::function<void(const RecordedReading&)>;

struct RecordOutcome {
    // 0, or the exit status of the line in error: 2 for a line that is not a reading, is
    // longer than kMaxRecordLine, goes back in time or names another source than the lines
    // before it; 4 for a read that failed part way.
    int status = 0;
    bool stopped = false;  // a stop ended the reading (status 0, no line in error)
    // The line in error, named by its number: "'record.csv' line 3 is not a reading (...)".
    std::string error;
    RecordForm form = RecordForm::WithSource;
    RecordSource source;         // that of the first reading
    std::uint64_t readings = 0;  // taken
};

// Reads the record whose name is shown (quoted, or "standard input") through read, to its end,
// a stop or the first line in error; each reading that parses is checked by check (when
// given) and then handed to take.
RecordOutcome read_record_lines(const std::string& shown, const RecordRead& read,
                                const RecordCheck& check, const RecordTake& take);

}  // namespace adda
