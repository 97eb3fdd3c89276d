// The three device files of the software update, on the server and on the card, with each
// one's place on the progress bar.
#pragma once

#include <cstdint>

namespace rq7 {

struct SoftwareFile {
    const char* serverName;
    const char* cardName;
    std::int32_t progressBefore;
};

// The third file is asked for in lower case and written with an upper-case extension.
inline constexpr SoftwareFile kSoftwareFiles[] = {
    {"security.yv5", "security.yv5", 1},
    {"Resources.YV5", "Resources.YV5", 3},
    {"update.yv5", "update.YV5", 5},
};

inline constexpr std::int32_t kSoftwareRange = 10;

} // namespace rq7
