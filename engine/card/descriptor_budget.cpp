#include "descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

#include "card_write_batch.h"
#include "rq7_update.h"

namespace rq7 {

namespace {

// Far more than any number of cards needs (64 cards with full groups take under 40,000); a
// soft limit beyond it would only reach the programs a desktop starts from ours.
constexpr rlim_t kEnoughOpenFiles = 1u << 16;

} // namespace

void RaiseOpenFilesLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = std::min(limit.rlim_max, kEnoughOpenFiles);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return;
    }
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit); // refused: the budget follows the limit as it is
}

std::uint64_t OpenFilesLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kEnoughOpenFiles;
    }
    return limit.rlim_cur;
}

std::size_t WritersPerLane(std::size_t lanes, std::uint64_t limit) {
    constexpr std::size_t kFewest = 3;
    constexpr std::size_t kMost = 3 * CardWriteBatch::kGroupFiles;
    lanes = std::max<std::size_t>(lanes, 1);
    const std::uint64_t perLane = limit > kProcessReserve ? (limit - kProcessReserve) / lanes : 0;
    const std::uint64_t writers =
        perLane > kLaneReserve ? (perLane - kLaneReserve) / kDescriptorsPerWriter : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(writers, kFewest, kMost));
}

std::size_t WritersPerLane(std::size_t lanes) {
    static const std::uint64_t limit = [] {
        RaiseOpenFilesLimit(); // a host that did not raise it at its start still gets it
        return OpenFilesLimit();
    }();
    return WritersPerLane(lanes, limit);
}

} // namespace rq7
