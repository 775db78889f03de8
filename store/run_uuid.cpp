// SPDX-License-Identifier: GPL-2.0-or-later
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/host_calls.h"
#include "store/run_store.h"

namespace adda {

void append_reading(std::string& data, std::int16_t sample, std::int16_t humidity) {
    for (const std::int16_t value : {sample, humidity}) {
        // Made unsigned so that the shift brings in no sign bits: -2 is 0xFFFE and is appended as
        // FE, then FF.
        const auto bits = static_cast<std::uint16_t>(value);
        data += static_cast<char>(bits & 0xFF);
        data += static_cast<char>(bits >> 8);
    }
}

std::string new_run_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked, so the rest is asked for again; an error or no
    // bytes ends it with an empty UUID.
    while (got < bytes.size()) {
        const ssize_t n = host_calls().getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0) {
            return "";
        }
        got += static_cast<std::size_t>(n);
    }
    // Only the high half of the byte is replaced: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4: random
    // The top two bits become 10, so the first digit of the fourth group is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // 32 hexadecimal digits, 4 hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace adda
