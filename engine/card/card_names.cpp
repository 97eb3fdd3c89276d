/*
 * Checks names for characters a card refuses, and builds case-blind keys by decoding each UTF-8
 * character, passing it through UpperCase and encoding it again, so that names are compared by
 * their keys' bytes.
 */
#include "card_names.h"

#include <cstdint>
#include <cstring>

#include "list/utf8.h"

namespace rq7 {

namespace {

char32_t UpperCase(char32_t c) {
    if (c >= U'a' && c <= U'z') {
        return c - 0x20;
    }
    if (c < 0x80) {
        return c;
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs capital and small letter; the runs below start on an odd
        // code point, so their capital is the odd one.
        const bool oddCapital = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
            return c; // no plain pair
        }
        // U+0101 is odd outside those runs, so it becomes U+0100; U+013A is even inside one and
        // becomes U+0139.
        const bool small = oddCapital ? (c % 2 == 0) : (c % 2 == 1);
        return small ? c - 1 : c;
    }
    // Must come before the range below, which would turn it into U+03A2 instead of the common
    // capital sigma.
    if (c == 0x3C2) {
        return 0x3A3; // final sigma
    }
    if (c >= 0x3B1 && c <= 0x3C9) {
        return c - 0x20;
    }
    if (c >= 0x430 && c <= 0x44F) {
        return c - 0x20;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    return c;
}

} // namespace

bool IsValidCardName(const std::string& relative) {
    for (const char c : relative) {
        const auto byte = static_cast<unsigned char>(c);
        // NUL fails the first test, so strchr never gets to match its own terminator.
        if (byte < 0x20 || std::strchr("<>:\"|?*", c) != nullptr) {
            return false;
        }
    }
    return true;
}

std::string CardNameKey(const std::string& utf8) {
    std::string key;
    key.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b0 = static_cast<std::uint8_t>(utf8[i]);
        std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > utf8.size()) {
            key += utf8[i++]; // not UTF-8 here: the byte stands for itself
            continue;
        }
        // The shift leaves the lead byte's payload bits: C3 A9 gives 3, then 3 * 64 + 0x29 =
        // U+00E9, keyed as U+00C9.
        char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
        }
        AppendUtf8(key, UpperCase(cp));
        i += length;
    }
    return key;
}

} // namespace rq7
