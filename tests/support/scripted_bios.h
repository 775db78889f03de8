// SPDX-License-Identifier: GPL-2.0-or-later
// A PCI BIOS for tests: records every request and answers as the test says.
#pragma once

#include <functional>
#include <vector>

#include "services/bios.h"
#include "services/pc.h"

namespace adda {

// Puts bios (or none) in the PC's table, the other services as they are.
inline void use_bios(BiosService* bios) {
    PcServices services = pc();
    services.bios = bios;
    install_pc(services);
}

class ScriptedBios : public BiosService {
  public:
    explicit ScriptedBios(std::function<void(REGS&)> answer) : answer_(std::move(answer)) {
        use_bios(this);
    }
    ~ScriptedBios() override { use_bios(nullptr); }
    ScriptedBios(const ScriptedBios&) = delete;
    ScriptedBios& operator=(const ScriptedBios&) = delete;

    void interrupt(REGS& regs) override {
        requests.push_back(regs);
        answer_(regs);
    }

    std::vector<REGS> requests;

  private:
    std::function<void(REGS&)> answer_;
};

inline void set_carry(REGS& regs, bool on) {
    regs.x.flags = static_cast<std::uint16_t>(on ? (regs.x.flags | 1u) : (regs.x.flags & ~1u));
}

}  // namespace adda
