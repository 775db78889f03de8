// SPDX-License-Identifier: GPL-2.0-or-later
// The exit status of both programs, interactive or unattended; a signal ends them with 128+n.
#pragma once

namespace adda::exit_status {
inline constexpr int kPassed = 0;       // a run that passed, or the user ended the program
inline constexpr int kLimitFailed = 1;  // an unattended run with a reading outside a limit
inline constexpr int kMisuse = 2;       // a bad option or value
inline constexpr int kNoCard = 3;       // no card found (the not-found line)
// The card's register could not be reached, or a record, trace, report or output could not be
// written.
inline constexpr int kNoAccess = 4;
// Another program holds the card: one test per card at a time.
inline constexpr int kCardBusy = 5;
}  // namespace adda::exit_status
