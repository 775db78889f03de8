// The console on a Linux terminal: ANSI cursor addressing out, PC key codes in.
#pragma once

#include <string>

#include "platform/console.h"
#include "platform/linux/key_decoder.h"

// Puts the terminal on in_fd into the mode the program needs (no echo, no line editing, no
// output processing, signals kept) and guarantees the settings found at start come back on every
// way out: a normal end, end of input, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, the other
// signals that end a process, and the fatal ones.
// SIGTSTP hands the shell the original settings and SIGCONT takes the program's mode back.
// Nothing is done when in_fd is not a terminal.
namespace terminal_mode {
void enter(int in_fd);
// Puts the original settings back; safe to call any number of times, also from a signal handler.
void restore();
bool active();
}  // namespace terminal_mode

// Runs program() with the console on this process's terminal (standard input and output) in the
// program's mode, and gives the terminal back when it returns.
void run_on_terminal(void (*program)());

class TerminalConsole : public Console {
  public:
    // ESC followed by nothing for this long is the ESC key, not the start of a sequence.
    static constexpr int kEscapeWaitMs = 40;

    TerminalConsole(int in_fd, int out_fd);
    ~TerminalConsole() override;

    void clear() override;
    void move_to(int column, int row) override;
    void write(std::string_view text) override;
    bool key_waiting() override;
    int read_key() override;
    void flush() override;

  private:
    // Reads what is there, waiting at most timeout_ms (-1: until something comes). False when
    // nothing came in time.
    bool fill(int timeout_ms);
    bool next_key_ready();
    [[noreturn]] void input_ended();

    int in_fd_;
    int out_fd_;
    bool decode_;  // sequences are decoded only from a terminal; a pipe gives plain bytes
    KeyDecoder decoder_;
    long long pending_since_ms_ = 0;
    std::string out_;
};
