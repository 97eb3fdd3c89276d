/*
 * Turns 64 characters of hexadecimal text into a 16-digit folder name by reading them as eight
 * 32-bit numbers and folding these with XOR into two.
 */
#include "device_folder_id.h"

#include <cstdio>

namespace rq7 {

namespace {

constexpr std::size_t kGroup = 8;

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::uint32_t ReadHexGroup(const std::uint8_t* group) {
    std::size_t i = 0;
    while (i < kGroup && IsBlank(group[i])) {
        ++i;
    }
    bool negative = false;
    if (i < kGroup && (group[i] == '+' || group[i] == '-')) {
        negative = group[i] == '-';
        ++i;
    }
    // "0x" counts as a prefix only when a digit follows; otherwise the "0" is the number.
    if (i + 2 < kGroup && group[i] == '0' && (group[i + 1] == 'x' || group[i + 1] == 'X') &&
        HexValue(group[i + 2]) >= 0) {
        i += 2;
    }
    std::uint32_t value = 0;
    for (; i < kGroup; ++i) {
        const int digit = HexValue(group[i]);
        // The number ends at the first character that is no digit; a group without any digit gives
        // 0.
        if (digit < 0) {
            break;
        }
        // A group has at most eight digits, which fill 32 bits exactly, so the shift loses
        // nothing.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    // A minus sign wraps modulo 2^32: "-1" followed by six blanks gives FFFFFFFF.
    return negative ? 0u - value : value;
}

std::string DeriveDeviceFolderId(const std::uint8_t* bytes) {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    // Groups 0 to 3 make the first half and 4 to 7 the second, so all 64 bytes must be readable.
    for (std::size_t g = 0; g < 4; ++g) {
        first ^= ReadHexGroup(bytes + g * kGroup);
        second ^= ReadHexGroup(bytes + (g + 4) * kGroup);
    }
    char text[17];
    // Zero padding keeps the length fixed: 1 and 2 give 0000000100000002.
    std::snprintf(text, sizeof text, "%.08X%.08X", static_cast<unsigned>(first),
                  static_cast<unsigned>(second));
    return text;
}

} // namespace rq7
