// The device's folder name from its serial file: any 64 bytes give 16 upper-case hex digits,
// and each group reads as the C library's base-16 strtoul reads it.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands/device_folder_id.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t kGroup = 8;

// The group as its own string, so that strtoul cannot see the bytes after it.
std::uint32_t StrtoulGroup(const std::uint8_t* group) {
    char text[kGroup + 1];
    std::memcpy(text, group, kGroup);
    text[kGroup] = '\0';
    errno = 0;
    const unsigned long value = std::strtoul(text, nullptr, 16);
    FUZZ_CHECK(errno == 0); // eight hex digits never overflow an unsigned long
    // A leading "-" negates in unsigned long; the group's value is that modulo 2^32.
    return static_cast<std::uint32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the serial's bytes on the heap (short inputs padded with NULs), so a read past
    // them is reported.
    auto serial = std::make_unique<std::uint8_t[]>(rq7::kSerialBytes);
    std::memcpy(serial.get(), data, std::min(size, rq7::kSerialBytes));

    std::uint32_t halves[2] = {0, 0};
    for (std::size_t g = 0; g < rq7::kSerialBytes / kGroup; ++g) {
        auto group = std::make_unique<std::uint8_t[]>(kGroup);
        std::memcpy(group.get(), serial.get() + g * kGroup, kGroup);
        const std::uint32_t expected = StrtoulGroup(group.get());
        FUZZ_CHECK(rq7::ReadHexGroup(group.get()) == expected);
        halves[g / 4] ^= expected;
    }

    const std::string id = rq7::DeriveDeviceFolderId(serial.get());
    FUZZ_CHECK(id.size() == 16);
    for (const char c : id) {
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    }
    char expectedId[17];
    std::snprintf(expectedId, sizeof expectedId, "%08X%08X", static_cast<unsigned>(halves[0]),
                  static_cast<unsigned>(halves[1]));
    FUZZ_CHECK(id == expectedId);
    return 0;
}
