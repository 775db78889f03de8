// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/pc.h"

#include <cstdio>
#include <cstdlib>

namespace adda {

namespace {
// Until the first install_pc all four pointers are null, so required() ends in missing_service
// instead of following one.
PcServices installed;
}

void install_pc(const PcServices& services) {
    installed = services;
}

const PcServices& pc() {
    return installed;
}

void missing_service(const char* name) {
    std::fprintf(stderr, "adda_test: no %s installed\n", name);
    std::abort();
}

}  // namespace adda
