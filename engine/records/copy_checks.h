// The card's copies read and hashed ahead, on threads of their own, so that a second run reads
// the card while the requests of the files before are in flight, not between them. A copy
// still at its recorded size and time is queued here; its conditional request goes out only
// once its check ended and found the content as recorded. Each thread holds one buffer, and
// the checks are queued a stretch of the list at a time, so memory stays bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rq7 {

class CopyChecks;

// One copy's check: its content hash read from the card against the recorded one.
class CopyCheck {
public:
    enum class Outcome { Pending, Matches, Differs };

    // The outcome once it is known, waiting at most for; Pending when it is not yet.
    Outcome Wait(std::chrono::milliseconds upTo);
    Outcome Now();
    // Grows with every part any of its card's checks read: a card that stops answering
    // shows it by standing still.
    std::uint64_t Progress() const;

    // What a card's checks and its threads share.
    struct Pool;

private:
    friend class CopyChecks;
    CopyCheck(std::shared_ptr<Pool> pool, std::filesystem::path path, std::uint64_t hash)
        : pool_(std::move(pool)), path_(std::move(path)), hash_(hash) {}

    std::shared_ptr<Pool> pool_;
    std::filesystem::path path_;
    std::uint64_t hash_;
    Outcome outcome_ = Outcome::Pending; // under the pool's mutex
};

// The checks of one card, in the order they are queued.
class CopyChecks {
public:
    // threads: how many read this card at once.
    explicit CopyChecks(std::size_t threads);
    ~CopyChecks();
    CopyChecks(const CopyChecks&) = delete;
    CopyChecks& operator=(const CopyChecks&) = delete;

    // Queues the copy at path to be compared with hash. Null when no thread could be started:
    // the caller then reads the copy itself.
    std::shared_ptr<CopyCheck> Queue(std::filesystem::path path, std::uint64_t hash);

    // Threads per card for a set of cards: several for one card (a card reads faster with
    // more than one read under way), fewer each for many, so that the buffers stay few.
    static std::size_t ThreadsFor(std::size_t cards);

    // For tests: before is called on the reading thread just before each copy is read.
    static void SetBeforeRead(std::function<void(const std::filesystem::path&)> before);

private:
    std::shared_ptr<CopyCheck::Pool> pool_;
    std::size_t wanted_;
    std::vector<std::thread> threads_;
};

} // namespace rq7
