// SPDX-License-Identifier: GPL-2.0-or-later
// A whole simulated PC for program tests: the bus with the card, an in-memory 80x25 screen, a
// manual clock and the card's register.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include "adda_test/adda_test.h"
#include "emulation/pci_bios.h"
#include "pc/sim/sim_card_register.h"
#include "pc/sim/sim_pc.h"
#include "programs/sim_options.h"
#include "services/bios.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/pc.h"
#include "services/port_io.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_screen.h"

namespace adda {

// The screen whose keyboard a test scripts. Each key may be given a time at which it arrives;
// a blocking read with nothing there waits for the next key, moving the clock to its time.
class ScriptedScreen : public MemoryScreen {
  public:
    explicit ScriptedScreen(ManualClock& clock) : clock_(clock) {}

    // Keys that arrive at time us on the manual clock; calls need not come in time order, and
    // keys given for the same time arrive in the order given.
    void type_at(std::uint64_t us, std::string_view keys) {
        for (char c : keys) {
            const auto later =
                std::upper_bound(scheduled_.begin(), scheduled_.end(), us,
                                 [](std::uint64_t t, const std::pair<std::uint64_t, int>& key) {
                                     return t < key.first;
                                 });
            scheduled_.insert(later, {us, static_cast<unsigned char>(c)});
        }
    }
    // Called as each key is taken, before the program sees it.
    std::function<void(int)> on_key;
    // Called at every kbhit, with its answer.
    std::function<void(bool)> on_kbhit;

    bool key_waiting() override {
        release(clock_.now_us());
        const bool waiting = MemoryScreen::key_waiting();
        if (on_kbhit) {
            on_kbhit(waiting);
        }
        return waiting;
    }
    // A delay: recorded on the clock, which moves on by ms.
    void wait(unsigned ms) override { clock_.sleep_ms(ms); }
    int read_key() override {
        release(clock_.now_us());
        if (!MemoryScreen::key_waiting() && !scheduled_.empty()) {
            clock_.advance_to(scheduled_.front().first);
            release(clock_.now_us());
        }
        const int code = MemoryScreen::read_key();
        if (on_key) {
            on_key(code);
        }
        return code;
    }

  private:
    void release(std::uint64_t now) {
        while (!scheduled_.empty() && scheduled_.front().first <= now) {
            type_key(scheduled_.front().second);
            scheduled_.erase(scheduled_.begin());
        }
    }
    ManualClock& clock_;
    std::vector<std::pair<std::uint64_t, int>> scheduled_;
};

struct SimPc {
    explicit SimPc(const SimPcOptions& opts = SimPcOptions{})
        : options(opts),
          bus(make_sim_bus(opts)),
          bios(bus),
          screen(clock),
          card(sim_card_port(opts), clock) {
        install_pc({opts.bios ? &bios : nullptr, &screen, &card, nullptr});
        card.keep_log(true);
        ioport = 0;
        irq = 0;
        adbit = 12;
    }
    ~SimPc() { install_pc({}); }
    SimPc(const SimPc&) = delete;
    SimPc& operator=(const SimPc&) = delete;

    SimFunction& card_function() { return *bus.find(kSimCardLocation); }

    SimPcOptions options;
    SimBus bus;
    PciBios bios;
    ManualClock clock;
    ScriptedScreen screen;
    SimCardRegister card;
};

}  // namespace adda
