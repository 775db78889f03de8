// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers as text have their one owner in formats/number_text.h; this name is kept only until
// the files that still include it have moved to their rooms.
#pragma once

#include "formats/number_text.h"
