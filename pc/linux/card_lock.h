// SPDX-License-Identifier: GPL-2.0-or-later
// One test per card at a time: an exclusive lock on the card, taken before the first register
// access and held until the program exits. Two programs that drove one card at once would
// interleave their register sequences (one's 0x0081 between the other's writes and its read),
// and both would show readings that are silently wrong.
//
// The lock is a flock(2) on a file that only a user who can drive the card can open, so nobody
// else can hold the card from its users, and the kernel lets it go when the holder dies, however
// it dies. On the resource-file route it is the card's own resourceN, on the descriptor the route
// opened read/write. On the x86 port fallback it is /dev/port, which the kernel opens only for a
// process with CAP_SYS_RAWIO (the privilege that reaches the ports anyway), and which stands
// for the whole port space: one program at a time drives cards through port I/O.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace adda {

inline constexpr const char* kPortLockPath = "/dev/port";
inline constexpr const char* kProcLocksPath = "/proc/locks";

// The process holding a flock write lock on the file (dev, inode), from the text of
// /proc/locks; nullopt when none does (or the holder's process is not visible here).
std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t inode);

// The holder of the lock on the file at path, without opening it; nullopt when there is none or
// the file cannot be looked at. locks: the kernel's table of locks (production: /proc/locks).
std::optional<pid_t> lock_holder_of(const std::string& path,
                                    const std::string& locks = kProcLocksPath);

// The holder as the lock's message names it: "process N (COMMAND, user NAME)", the command from
// PROC/N/comm and the user from the real uid in PROC/N/status (its login name, else the
// number), each made safe to print; what cannot be read is left out ("process N" alone for a
// process gone or hidden from this user). proc: the kernel's process folder.
std::string lock_holder_text(pid_t pid, const std::string& proc = "/proc");

// What the lock asks of the kernel and the clock; tests replace the clock.
struct CardLockCalls {
    int (*flock)(int fd, int operation);
    // Sleeps up to ms milliseconds, or less when a signal comes.
    void (*sleep_ms)(unsigned ms);
    const char* proc_locks;
};
const CardLockCalls& system_card_lock_calls();

// How long a program waits for a card another one holds (--wait), and what ends the wait
// early: a signal that asks the program to stop (its number, else 0).
struct LockWait {
    double seconds = 0;
    std::function<int()> stop_signal;
};

struct LockOutcome {
    bool taken = false;
    std::optional<pid_t> holder;  // when not taken: who holds the card, when known
    int stop_signal = 0;          // when not taken: the signal that ended the wait
    int error = 0;                // when not taken: flock's errno other than EWOULDBLOCK
};

// Takes the exclusive lock on fd at once, or tries again every 100 ms for up to wait.seconds.
LockOutcome lock_card_file(int fd, const LockWait& wait,
                           const CardLockCalls& calls = system_card_lock_calls());

// The wait of this program's runs (set once from --wait, and the run's stop signal).
void set_card_wait(LockWait wait);
const LockWait& card_wait();

// Holds the card on fd (the route's open resource file, or the port fallback's lock file) for
// the life of the process, or ends the program: "card SLOT is in use by process N (COMMAND,
// user NAME)" (lock_holder_text) with status 5 (card busy), a signal's status when one ended
// the wait, or status 4 when flock failed.
void lock_card(int fd, const std::string& slot,
               const CardLockCalls& calls = system_card_lock_calls());

}  // namespace adda
