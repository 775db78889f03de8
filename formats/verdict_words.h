// SPDX-License-Identifier: GPL-2.0-or-later
// A run's verdict and its words, as the JSON summary, the batch and the results store write
// them and --history and --stats read them back.
#pragma once

#include <string_view>

namespace adda {

enum class Verdict { Pass, Fail, Incomplete, Error };

// "pass", "fail", "incomplete" or "error".
const char* verdict_word(Verdict verdict);

// The word a stored run holds from its start until its end is written: a run that never got
// to its end (stopped, or its station lost power) still says so.
inline constexpr const char* kRunningWord = "running";

// Whether word is the verdict's word.
bool says(std::string_view word, Verdict verdict);
// Whether word is a stored run's that has no end yet.
bool says_running(std::string_view word);

}  // namespace adda
