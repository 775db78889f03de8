// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/verdict_words.h"

namespace adda {

// Gives each verdict its word and tests words against that same mapping, exactly and by case.
const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::Error: return "error";
        case Verdict::Incomplete: break;
    }
    // Incomplete lands here, as would a value outside the enum, so the result is never null.
    return "incomplete";
}

bool says(std::string_view word, Verdict verdict) {
    return word == verdict_word(verdict);
}

bool says_running(std::string_view word) {
    return word == kRunningWord;
}

}  // namespace adda
