// SPDX-License-Identifier: GPL-2.0-or-later
// The PC's services that the program runs on, in one table: the BIOS call, the console (with
// the clock it waits on), the card's ports and the record of readings. Each main fills it
// once, and so does each test fixture (a look through the program's own code with other
// services, as --list's discovery of one card, takes a ScopedPc); the DOS-style functions (int86,
// clrscr, getch, delay, outport, ...) reach them through it and never know which backend answers.
// The table holds what a main chooses and nothing else: the clock is given to the console that
// waits on it.
#pragma once

namespace adda {

class BiosService;
class Console;
class PortIo;
class ReadingLog;

struct PcServices {
    BiosService* bios = nullptr;     // what answers interrupt 1Ah; none: an empty vector
    Console* console = nullptr;      // also delay(): the console waits on its own clock
    PortIo* ports = nullptr;         // the card's register
    ReadingLog* readings = nullptr;  // none: no record of the readings is kept
};

void install_pc(const PcServices& services);
const PcServices& pc();

// Other services for the life of this object, and the ones installed before it back after it,
// however the scope is left.
class ScopedPc {
  public:
    explicit ScopedPc(const PcServices& services) : before_(pc()) { install_pc(services); }
    ~ScopedPc() { install_pc(before_); }
    ScopedPc(const ScopedPc&) = delete;
    ScopedPc& operator=(const ScopedPc&) = delete;

  private:
    PcServices before_;
};

// A service the call cannot do without; a program whose main left it out ends with a line
// naming it.
[[noreturn]] void missing_service(const char* name);
template <typename Service>
// cppcheck-suppress constParameter ; the service is handed back for use, not looked at
Service& required(Service* service, const char* name) {
    if (service == nullptr) {
        missing_service(name);
    }
    return *service;
}

}  // namespace adda
