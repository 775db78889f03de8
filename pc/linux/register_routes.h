// SPDX-License-Identifier: GPL-2.0-or-later
// The routes to the card's 16-bit register on a Linux PC, as one table: the card's own sysfs I/O
// resource file, then x86 port I/O. Each route has a name, a probe that gives --list's verdict
// and fix from the facts gathered for a card, and the run's open, read, write and close; the
// listing asks the probes in the table's order, the run opens the routes in the same order.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pc/linux/access_verdict.h"

namespace adda {

// The card as the run holds it when a route is opened: its folder (held), the BAR that holds
// the register and the kernel's file for it. open_err: the errno of a route tried before, for
// the next one's line.
struct RouteOpening {
    int folder = -1;
    dev_t file_system = 0;
    unsigned bar = 0;
    std::uint16_t port = 0;
    std::string slot;  // the card's folder name, for messages
    std::string path;  // the BAR's resource file, for messages
    int open_err = 0;
};

// A route the run holds: its descriptor, if any, the first port of the BAR and the register's
// port. capabilities_dropped: the open gave up every capability already.
struct HeldRoute {
    int fd = -1;
    std::uint64_t start = 0;
    std::uint16_t port = 0;
    std::string path;
    bool capabilities_dropped = false;
};

struct RegisterRoute {
    const char* name;
    // --list and the run: nullopt when the route does not serve the card as the facts show
    // it, else the verdict on it. Asks nothing of the system.
    std::optional<AccessVerdict> (*probe)(const AccessFacts& facts);
    // The run: true when the route is held; false with errno set when it is not there, for the
    // next route to try. A refusal that no later route can mend throws a RunFailure
    // (services/run_failure.h) with its line.
    bool (*open)(RouteOpening& opening, HeldRoute& held);
    void (*write16)(const HeldRoute& held, std::uint16_t word);
    std::uint16_t (*read16)(const HeldRoute& held);
    void (*close)(HeldRoute& held);
};

// The card's sysfs resource file first, then x86 port I/O.
const std::array<RegisterRoute, 2>& register_routes();

// Whether the x86 port fallback has a say for the card as the facts show it: the kernel made
// no resource file for the BAR, or its file refuses this user. Only then are the kernel's
// ioperm and the process's CAP_SYS_RAWIO of the facts asked.
bool port_fallback_applies(const AccessFacts& facts);

// The first route, in the table's order, whose probe lets this user reach the card as the
// facts show it; nullopt when none does.
std::optional<std::size_t> chosen_route(const AccessFacts& facts);

// The verdict of the first route whose probe lets this user reach the card, else the first
// route's refusal; every card that has a route to probe gets one.
AccessVerdict probe_routes(const AccessFacts& facts);

// The facts the routes' probes ask, as the run finds them through the card's held folder:
// whether the kernel made the BAR's file and whether it opens for this process, whether the
// kernel has ioperm and the process CAP_SYS_RAWIO. opening.open_err: why the file will not
// serve, when it will not.
AccessFacts held_route_facts(RouteOpening& opening);

// The route the probes choose over the held card's facts, opened; when it cannot open, the next
// ones of the table, and the last one throws a RunFailure with its line when it cannot open
// either. Where no probe chooses, from the first route on.
const RegisterRoute& open_route(RouteOpening& opening, HeldRoute& held);

}  // namespace adda
