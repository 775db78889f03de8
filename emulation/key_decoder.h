// SPDX-License-Identifier: GPL-2.0-or-later
// Turns the bytes a terminal sends into the key codes a PC keyboard gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace adda {

// Printable keys and control codes come as their bytes, a lone ESC as 27. The sequences that
// terminals send for special keys come as the PC's two codes, 0 and the key's scan code (Up is
// 0, 72); sequences with no PC counterpart, and Alt+key, are swallowed whole. None of them ever
// reads as 27.
//
// An ESC byte on its own cannot be told from the start of a sequence. The caller feeds bytes
// with the time each arrived: a sequence whose bytes come within kSequenceGapUs of each other is
// one key (a slow link may split it), and a pending ESC followed by silence that long is the ESC
// key. settle_now() settles a pending sequence at once.
class KeyDecoder {
  public:
    // Keystrokes held until taken, as in the PC's keyboard buffer; beyond this a key is
    // dropped. A special key is one keystroke that reads as two codes.
    static constexpr std::size_t kCapacity = 15;
    static constexpr std::uint64_t kSequenceGapUs = 100000;

    void feed(std::uint8_t byte);
    // The byte arrived at time us (microseconds on the monotonic clock).
    void feed_at(std::uint8_t byte, std::uint64_t us);
    // Settles a pending sequence at once, as a quiet spell does: a lone ESC is the ESC key.
    void settle_now();
    // Settles a pending sequence whose last byte came kSequenceGapUs or more before now.
    void settle(std::uint64_t now_us);
    // When a pending sequence settles if nothing more comes.
    std::uint64_t settles_at() const { return last_us_ + kSequenceGapUs; }
    // Queues the byte as a key code of its own, undecoded.
    void feed_undecoded(std::uint8_t byte) { emit(byte); }
    // True while a sequence has started and not finished.
    bool pending() const { return state_ != State::Ground; }

    bool has_key() const { return count_ > 0 || second_ >= 0; }
    int take_key();
    // Keystrokes that fit before the buffer is full.
    std::size_t room() const { return kCapacity - count_; }
    // Keystrokes dropped because the buffer was full, since the last call.
    unsigned take_dropped();

  private:
    enum class State { Ground, Escape, Csi, CsiBracket, Ss3, Mouse };
    struct Keystroke {
        int first;
        int second;  // -1: a key of one code
    };
    void push(Keystroke key);
    void emit(int code) { push({code, -1}); }
    void emit_scan(int scan);
    void finish_csi(std::uint8_t final_byte);
    void finish_ss3(std::uint8_t final_byte);

    State state_ = State::Ground;
    std::string params_;
    int mouse_bytes_left_ = 0;
    std::uint64_t last_us_ = 0;
    std::array<Keystroke, kCapacity> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    int second_ = -1;  // the second code of a keystroke whose first was taken
    unsigned dropped_ = 0;
};

}  // namespace adda
