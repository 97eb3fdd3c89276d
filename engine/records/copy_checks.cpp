#include "copy_checks.h"

#include <algorithm>
#include <utility>

#include "card/thread_start.h"
#include "update_records.h"

namespace rq7 {

struct CopyCheck::Pool {
    std::mutex mutex;
    std::condition_variable queued; // a check was queued, or the pool closes
    std::condition_variable ended;  // a check ended, or a thread did
    std::deque<std::shared_ptr<CopyCheck>> waiting;
    bool closed = false;
    std::size_t running = 0; // threads not yet ended
    std::atomic<std::uint64_t> progress{0};
};

namespace {

// How long the end of a card's run waits for its checks to notice: a thread blocked on a card
// that stopped answering is left to end by itself.
constexpr auto kEndWait = std::chrono::seconds(1);

std::mutex beforeMutex;
std::function<void(const std::filesystem::path&)> beforeRead;

void BeforeRead(const std::filesystem::path& path) {
    std::function<void(const std::filesystem::path&)> before;
    {
        const std::lock_guard lock(beforeMutex);
        before = beforeRead;
    }
    if (before) {
        before(path);
    }
}

void Work(const std::shared_ptr<CopyCheck::Pool>& pool,
          const std::function<void(CopyCheck&)>& check) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        pool->queued.wait(lock, [&] { return pool->closed || !pool->waiting.empty(); });
        if (pool->closed) {
            break;
        }
        const std::shared_ptr<CopyCheck> next = std::move(pool->waiting.front());
        pool->waiting.pop_front();
        lock.unlock();
        check(*next);
        lock.lock();
        pool->ended.notify_all();
    }
    --pool->running;
    pool->ended.notify_all();
}

} // namespace

CopyCheck::Outcome CopyCheck::Wait(std::chrono::milliseconds upTo) {
    std::unique_lock lock(pool_->mutex);
    pool_->ended.wait_for(lock, upTo, [&] { return outcome_ != Outcome::Pending; });
    return outcome_;
}

CopyCheck::Outcome CopyCheck::Now() {
    const std::lock_guard lock(pool_->mutex);
    return outcome_;
}

std::uint64_t CopyCheck::Progress() const {
    return pool_->progress.load();
}

CopyChecks::CopyChecks(std::size_t threads)
    : pool_(std::make_shared<CopyCheck::Pool>()), wanted_(std::max<std::size_t>(threads, 1)) {}

CopyChecks::~CopyChecks() {
    std::unique_lock lock(pool_->mutex);
    pool_->closed = true;
    // What no thread took is never read: its request goes out whole, as for a copy that
    // could not be read.
    for (const auto& check : pool_->waiting) {
        check->outcome_ = CopyCheck::Outcome::Differs;
    }
    pool_->waiting.clear();
    pool_->queued.notify_all();
    pool_->ended.notify_all();
    pool_->ended.wait_for(lock, kEndWait, [&] { return pool_->running == 0; });
    const bool allEnded = pool_->running == 0;
    lock.unlock();
    for (std::thread& thread : threads_) {
        if (allEnded) {
            thread.join();
        } else {
            thread.detach(); // it owns the pool it reads for
        }
    }
}

std::shared_ptr<CopyCheck> CopyChecks::Queue(std::filesystem::path path, std::uint64_t hash) {
    // One more with each copy queued, up to the number wanted: a run without records starts
    // none, and the first copy is read while the others start.
    if (threads_.size() < wanted_) {
        std::thread thread;
        const std::shared_ptr<CopyCheck::Pool> pool = pool_;
        {
            const std::lock_guard lock(pool_->mutex);
            ++pool_->running;
        }
        const bool started = StartThread(thread, "hash", [pool] {
            Work(pool, [&pool](CopyCheck& check) {
                BeforeRead(check.path_);
                const std::optional<std::uint64_t> hash = ContentHashOf(check.path_, [&pool] {
                    ++pool->progress;
                    const std::lock_guard lock(pool->mutex);
                    return !pool->closed;
                });
                ++pool->progress;
                const std::lock_guard lock(pool->mutex);
                check.outcome_ = hash && *hash == check.hash_ ? CopyCheck::Outcome::Matches
                                                              : CopyCheck::Outcome::Differs;
            });
        });
        if (!started) {
            const std::lock_guard lock(pool_->mutex);
            --pool_->running;
            wanted_ = threads_.size(); // as many as the computer gave
        } else {
            threads_.push_back(std::move(thread));
        }
    }
    if (threads_.empty()) {
        return nullptr;
    }
    auto check = std::shared_ptr<CopyCheck>(new CopyCheck(pool_, std::move(path), hash));
    const std::lock_guard lock(pool_->mutex);
    pool_->waiting.push_back(check);
    pool_->queued.notify_one();
    return check;
}

std::size_t CopyChecks::ThreadsFor(std::size_t cards) {
    constexpr std::size_t kPerCard = 4;
    constexpr std::size_t kInAll = 8;
    return std::clamp<std::size_t>(kInAll / std::max<std::size_t>(cards, 1), 1, kPerCard);
}

void CopyChecks::SetBeforeRead(std::function<void(const std::filesystem::path&)> before) {
    const std::lock_guard lock(beforeMutex);
    beforeRead = std::move(before);
}

} // namespace rq7
