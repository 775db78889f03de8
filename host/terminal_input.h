// SPDX-License-Identifier: GPL-2.0-or-later
// The keyboard's side of the terminal: the input and timer loop.
#pragma once

#include <cstdint>

#include "emulation/key_decoder.h"
#include "host/poll_clock.h"
#include "host/terminal_output.h"

namespace adda {

// Reads the keyboard while the program waits for a key or for time to pass, on the clock it
// is given: every wait is "until this time on the clock, or input", and every byte is stamped
// with the clock's time as it arrives. A terminal's bytes are decoded into PC key codes (a
// lone ESC settles after KeyDecoder::kSequenceGapUs of silence); a pipe's bytes are keys as
// they are. A full buffer drops a key with a bell, and a signal's request to draw the screen
// again (after fg, a resize) is served here, on the output given.
class TerminalInput {
  public:
    TerminalInput(int in_fd, PollClock& clock, TerminalOutput& output);

    // Whether a key is waiting. Right after a wait that watched the terminal and found it
    // quiet (less than kQuietFreshUs ago), the terminal is not asked again: a key that comes
    // in between wakes the next wait at once, as any key during a wait does.
    bool key_waiting();
    int read_key();
    // ms milliseconds on the clock; keys typed meanwhile are gathered as they arrive, each
    // stamped with its arrival, as the PC's keyboard gathered them during a delay.
    void wait(unsigned ms);

  private:
    // Waits until deadline_us for input, which is read and decoded, or a wake-up from a
    // signal. Input from a pipe is read only when keys are wanted and there is room for them,
    // so that none is lost.
    void wait_for_input(std::uint64_t deadline_us, bool want_keys);
    void read_input();
    [[noreturn]] void input_ended();

    // How long a look at the terminal that found it quiet stands for the answer of key_waiting.
    static constexpr std::uint64_t kQuietFreshUs = 1000;

    int in_fd_;
    bool tty_;
    // When a wait that watched the terminal last found it quiet; kNotQuiet when the last wait
    // read input, or did not watch it.
    static constexpr std::uint64_t kNotQuiet = UINT64_MAX;
    std::uint64_t quiet_at_us_ =
        kNotQuiet;  // sequences are decoded only from a terminal; a pipe gives plain bytes
    PollClock& clock_;
    TerminalOutput& output_;
    KeyDecoder decoder_;
};

}  // namespace adda
