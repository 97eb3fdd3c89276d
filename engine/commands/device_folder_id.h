// The name of a device's own folder on the update server, folded from its serial file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rq7 {

inline constexpr std::size_t kSerialBytes = 64;

// One 8-character group read as the C library's base-16 strtoul reads it, limited to the
// group's own characters.
std::uint32_t ReadHexGroup(const std::uint8_t* group8);

// 16 upper-case hexadecimal digits from the serial file's first 64 bytes.
std::string DeriveDeviceFolderId(const std::uint8_t* bytes64);

} // namespace rq7
