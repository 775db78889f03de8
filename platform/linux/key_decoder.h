// Turns the bytes a terminal sends into the key codes a PC keyboard gives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Printable keys and control codes come as their bytes, a lone ESC as 27. The sequences that
// terminals send for special keys come as the PC's two codes, 0 and the key's scan code (Up is
// 0, 72); sequences with no PC counterpart, and Alt+key, are swallowed whole. None of them ever
// reads as 27.
//
// An ESC byte on its own cannot be told from the start of a sequence: the caller feeds bytes as
// they arrive and calls quiet() when no byte has come for a short while, which settles a pending
// ESC as the ESC key.
class KeyDecoder {
  public:
    // Key codes held until taken; beyond this a key is dropped.
    static constexpr std::size_t kCapacity = 64;

    void feed(std::uint8_t byte);
    void quiet();
    // Queues the byte as a key code of its own, undecoded.
    void pass(std::uint8_t byte) { emit(byte); }
    // True while a sequence has started and not finished.
    bool pending() const { return state_ != State::Ground; }

    bool has_key() const { return count_ > 0; }
    int take_key();

  private:
    enum class State { Ground, Escape, Csi, CsiBracket, Ss3 };
    void emit(int code);
    void emit_scan(int scan);
    void finish_csi(std::uint8_t final_byte);
    void finish_ss3(std::uint8_t final_byte);

    State state_ = State::Ground;
    std::string params_;
    std::array<int, kCapacity> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};
