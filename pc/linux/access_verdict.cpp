// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/access_verdict.h"

#include <utility>

#include "pc/linux/register_routes.h"

namespace adda {

namespace {

// Turns the gathered facts into a verdict through a chain of refusals, where the first that
// applies supplies both reason and fix. I/O decoding comes first, then the route's answer, then
// kernel lockdown; a card that passes all three is left to probe_routes, whose answer is returned
// as it is.
const char* lockdown_name(Lockdown state) {
    return state == Lockdown::Integrity ? "integrity" : "confidentiality";
}

}  // namespace

AccessVerdict choose_access(const AccessFacts& facts) {
    const auto no = [](std::string reason, std::string fix) {
        return AccessVerdict{false, std::move(reason), std::move(fix)};
    };
    // A card without an I/O base skips this check even with decoding off, so that the switch below
    // can give the more basic reason.
    const RouteAnswer& route = facts.route;
    // As the run checks it: the card must decode the I/O base it gives before any route to it
    // counts.
    if (route.kind != RouteAnswer::Kind::NoIoBase && (facts.command & kPciCommandIoSpace) == 0) {
        return no(io_decoding_off(facts.command), io_decoding_fix(facts.slot));
    }
    switch (route.kind) {
        case RouteAnswer::Kind::NoIoBase:
            return no(route.why,
                      "the card's configuration gives its register no I/O range: "
                      "look at its BARs with lspci -v -s " +
                          facts.slot);
        case RouteAnswer::Kind::NotIoRange:
            return no(route.why,
                      "the port is in none of the card's own I/O ranges, so no route to it is "
                      "taken: look at the card's resources with lspci -v -s " +
                          facts.slot + " and for a resource conflict in the kernel log (dmesg)");
        case RouteAnswer::Kind::NoTable:
            return no(route.why,
                      "without the kernel's list of the card's I/O ranges neither its resource "
                      "file nor the x86 port fallback is used");
        case RouteAnswer::Kind::NoFile:
        // A missing resource file is no refusal yet: like a found one, it goes on to the lockdown
        // check and the probes.
        case RouteAnswer::Kind::File: break;
    }
    if (facts.lockdown != Lockdown::None) {
        // None must be ruled out before this call, because lockdown_name answers "confidentiality"
        // for every state but Integrity.
        return no(std::string("the kernel is locked down (") + lockdown_name(facts.lockdown) + ")",
                  "a locked-down kernel refuses port I/O from user space: boot one without "
                  "lockdown (many distributions lock it down under Secure Boot)");
    }
    // The routes' own probes, in the order the run opens them.
    return probe_routes(facts);
}

}  // namespace adda
