// Bodies kept for their turn: in memory while small, then in an unnamed file that the next
// backlog of the client writes over. Whatever a file held before, a backlog gives back its
// own bytes only, in order.
#include "body_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using rq7::BacklogBudget;
using rq7::BodyBacklog;

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

std::vector<std::uint8_t> TakeAll(BodyBacklog& backlog, std::size_t piece) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(piece);
    while (!backlog.Empty()) {
        const std::size_t got = backlog.Take(buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    }
    return out;
}

// Keeps bytes the way a transfer hands them: in pieces of curl's size.
void KeepAll(BodyBacklog& backlog, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
        const std::size_t length = std::min<std::size_t>(16384, bytes.size() - at);
        ASSERT_TRUE(backlog.Keep(bytes.data() + at, length, false));
    }
}

TEST(BodyBacklog, AFileWrittenOverGivesBackOnlyTheLaterBodyInOrder) {
    BacklogBudget budget;
    const auto large = Pattern(3 * 1024 * 1024 + 12345, 1);
    const auto small = Pattern(BodyBacklog::kMemoryPerRequest + 70000, 2); // past memory
    {
        BodyBacklog first(budget);
        KeepAll(first, large);
        EXPECT_EQ(TakeAll(first, 1 << 20), large);
    }
    for (int round = 0; round < 3; ++round) { // each reuses what the one before gave back
        BodyBacklog later(budget);
        KeepAll(later, small);
        EXPECT_EQ(later.Size(), small.size());
        // Read while more arrives: the file's old bytes never show between the new ones.
        const auto part = TakeAll(later, 50000);
        EXPECT_EQ(part, small) << round;
        EXPECT_FALSE(later.Broken());
    }
    EXPECT_EQ(budget.memory, 0u);
    EXPECT_EQ(budget.disk, 0u);
}

TEST(BodyBacklog, BytesKeptAfterADrainFollowInOrder) {
    BacklogBudget budget;
    BodyBacklog backlog(budget);
    const auto a = Pattern(600000, 3);
    const auto b = Pattern(900000, 4);
    KeepAll(backlog, a);
    std::vector<std::uint8_t> got = TakeAll(backlog, 65536); // drained: the file goes back
    KeepAll(backlog, b);
    const std::vector<std::uint8_t> rest = TakeAll(backlog, 65536);
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<std::uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(got, both);
}

// A client whose requests keep only a few bytes ahead: the backlog offers just the room left
// of its bound and then none, until a read takes some; nothing goes to the computer's disk.
TEST(BodyBacklog, APerRequestBoundLimitsWhatIsKeptAhead) {
    BacklogBudget budget;
    budget.perRequest = 4096;
    BodyBacklog backlog(budget);
    const std::vector<std::uint8_t> bytes = Pattern(4096, 3);
    ASSERT_TRUE(backlog.HasRoom());
    EXPECT_EQ(backlog.Room(128 << 10), 4096u);
    ASSERT_TRUE(backlog.Keep(bytes.data(), 3000, true));
    EXPECT_EQ(backlog.Room(128 << 10), 1096u);
    EXPECT_EQ(backlog.Room(100), 100u);
    ASSERT_TRUE(backlog.Keep(bytes.data() + 3000, 1096, true));
    EXPECT_FALSE(backlog.HasRoom());
    EXPECT_EQ(backlog.Room(128 << 10), 0u);
    EXPECT_EQ(budget.disk, 0u);
    std::uint8_t some[1000];
    EXPECT_EQ(backlog.Take(some, sizeof some), sizeof some);
    EXPECT_TRUE(backlog.HasRoom());
    EXPECT_EQ(backlog.Room(128 << 10), 1000u);
    const std::vector<std::uint8_t> rest = TakeAll(backlog, 512);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), bytes.begin() + 1000) && rest.size() == 3096u);

    BacklogBudget unbounded;
    EXPECT_EQ(BodyBacklog(unbounded).Room(128 << 10), 128u << 10) << "no bound: a whole piece";
}

} // namespace
