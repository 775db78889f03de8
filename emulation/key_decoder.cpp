// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/key_decoder.h"

#include <cstdlib>

namespace adda {

namespace {

constexpr std::uint8_t kEsc = 27;  // the ESC key, and the first byte of every sequence

// PC keyboard scan codes of the keys terminals send sequences for.
constexpr int kUp = 0x48, kDown = 0x50, kRight = 0x4D, kLeft = 0x4B;
constexpr int kHome = 0x47, kEnd = 0x4F, kPgUp = 0x49, kPgDn = 0x51;
constexpr int kInsert = 0x52, kDelete = 0x53, kCenter = 0x4C, kShiftTab = 0x0F;
constexpr int kF1 = 0x3B, kF11 = 0x85, kF12 = 0x86;

// The scan code of a letter-final sequence (CSI or SS3), or 0 for none.
int letter_key(std::uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return kUp;
        case 'B': return kDown;
        case 'C': return kRight;
        case 'D': return kLeft;
        case 'E': return kCenter;
        case 'F': return kEnd;
        case 'H': return kHome;
        case 'P': return kF1;
        case 'Q': return kF1 + 1;
        case 'R': return kF1 + 2;
        case 'S': return kF1 + 3;
        case 'Z': return kShiftTab;
        default: return 0;
    }
}

// The scan code of a "CSI number ~" sequence (VT220 editing and function keys), or 0.
int tilde_key(int number) {
    switch (number) {
        case 1:
        case 7: return kHome;
        case 2: return kInsert;
        case 3: return kDelete;
        case 4:
        case 8: return kEnd;
        case 5: return kPgUp;
        case 6: return kPgDn;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return kF1 + (number - 11);
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return kF1 + 5 + (number - 17);
        case 23: return kF11;
        case 24: return kF12;
        default: return 0;
    }
}

bool is_final(std::uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}

}  // namespace

int KeyDecoder::take_key() {
    if (second_ >= 0) {
        const int code = second_;
        second_ = -1;
        return code;
    }
    if (count_ == 0) {
        return -1;
    }
    const Keystroke key = queue_[head_];
    head_ = (head_ + 1) % queue_.size();
    --count_;
    second_ = key.second;
    return key.first;
}

void KeyDecoder::push(Keystroke key) {
    if (count_ == queue_.size()) {
        // A full PC keyboard buffer drops the key (and beeps): a held-down key cannot queue up
        // more work than the program takes in a few seconds.
        ++dropped_;
        return;
    }
    queue_[(head_ + count_) % queue_.size()] = key;
    ++count_;
}

unsigned KeyDecoder::take_dropped() {
    const unsigned n = dropped_;
    dropped_ = 0;
    return n;
}

void KeyDecoder::emit_scan(int scan) {
    if (scan != 0) {
        push({0, scan});
    }
}

void KeyDecoder::feed_at(std::uint8_t byte, std::uint64_t us) {
    settle(us);
    last_us_ = us;
    feed(byte);
}

void KeyDecoder::settle(std::uint64_t now_us) {
    if (pending() && now_us >= settles_at()) {
        settle_now();
    }
}

void KeyDecoder::finish_csi(std::uint8_t final_byte) {
    if (final_byte == '~') {
        emit_scan(tilde_key(std::atoi(params_.c_str())));
    } else if (params_.empty() || params_[0] != '<') {
        // "CSI 1;5A" is Ctrl+Up: the modifier is dropped and the key stays.
        emit_scan(letter_key(final_byte));
    }
    state_ = State::Ground;
}

void KeyDecoder::finish_ss3(std::uint8_t final_byte) {
    emit_scan(letter_key(final_byte));
    state_ = State::Ground;
}

void KeyDecoder::feed(std::uint8_t byte) {
    switch (state_) {
        case State::Ground:
            if (byte == kEsc) {
                state_ = State::Escape;
            } else if (byte == 0x00) {
                // Ctrl+@ comes from a PC keyboard as 0, 3.
                emit_scan(0x03);
            } else {
                emit(byte);
            }
            return;
        case State::Escape:
            if (byte == '[') {
                params_.clear();
                state_ = State::Csi;
            } else if (byte == 'O') {
                params_.clear();
                state_ = State::Ss3;
            } else if (byte == kEsc) {
                // Two ESCs in a row: the first was the ESC key, the second starts afresh.
                emit(kEsc);
            } else {
                // Alt+key: swallowed.
                state_ = State::Ground;
            }
            return;
        case State::Csi:
            if (params_.empty() && byte == '[') {
                // The Linux console's F1 to F5: ESC [ [ A to E.
                state_ = State::CsiBracket;
            } else if (params_.empty() && byte == 'M') {
                // An X10 mouse report: three raw bytes follow (button, column, row).
                mouse_bytes_left_ = 3;
                state_ = State::Mouse;
            } else if (is_final(byte)) {
                finish_csi(byte);
            } else if (byte >= 0x20 && byte <= 0x3F) {
                if (params_.size() < 32) {
                    params_ += static_cast<char>(byte);
                }
            } else {
                // Not a sequence after all: what came so far is dropped, the byte is a key.
                state_ = State::Ground;
                feed(byte);
            }
            return;
        case State::Mouse:
            if (--mouse_bytes_left_ == 0) {
                state_ = State::Ground;
            }
            return;
        case State::CsiBracket:
            if (byte >= 'A' && byte <= 'E') {
                emit_scan(kF1 + (byte - 'A'));
            }
            state_ = State::Ground;
            return;
        case State::Ss3:
            if (byte >= '0' && byte <= '9') {
                // xterm's modifier form: ESC O 5 P.
                return;
            }
            if (byte == ';') {
                return;
            }
            if (is_final(byte)) {
                finish_ss3(byte);
            } else {
                state_ = State::Ground;
                feed(byte);
            }
            return;
    }
}

void KeyDecoder::settle_now() {
    if (state_ == State::Escape) {
        emit(kEsc);
    }
    // A sequence cut short by silence is dropped whole; it never reads as ESC.
    state_ = State::Ground;
}

}  // namespace adda
