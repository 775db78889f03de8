// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/program_name.h"

namespace adda {

namespace {
const char* name_for_messages = "adda_test";
}

void set_program_name(const char* name) {
    name_for_messages = name;
}

const char* program_name() {
    return name_for_messages;
}

}  // namespace adda
