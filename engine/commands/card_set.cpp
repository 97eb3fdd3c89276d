// The cards of a command: each root once.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/thread_start.h"
#include "card_set.h"
#include "device_folder_id.h"
#include "fan_out.h"
#include "rq7_update.h"

namespace rq7 {

// Settles which card roots a command works on and checks them side by side. Repeated roots are
// dropped first, keeping list order, and an empty list becomes one empty root. Each remaining root
// is then checked on a thread of its own, which works on private copies and posts its result under
// a shared mutex, while the calling thread waits with a deadline and keeps the host alive. Results
// come back in the order of the roots, and a card that has not finished by the deadline is marked
// unanswered.
std::vector<std::string> DistinctCardRoots(const std::vector<std::string>& cardRoots) {
    std::vector<std::string> distinct;
    std::set<std::pair<dev_t, ino_t>> folders;
    std::set<std::string> names;
    for (const std::string& root : cardRoots) {
        // What the kernel already knows of the root: a card whose driver stopped answering
        // must not hold the command here, before any card check has its bound.
        struct statx info {};
        const bool stated = !root.empty() && ::statx(AT_FDCWD, root.c_str(), AT_STATX_DONT_SYNC,
                                                     STATX_INO, &info) == 0;
        // insert(...).second is false when the entry was already there. Two spellings of one
        // folder, say /mnt/a and /mnt/a/, give the same device and inode, so only the first is
        // kept. A root that is empty or cannot be looked up is compared by its text alone.
        const bool known =
            stated
                ? !folders
                       .insert({static_cast<dev_t>(makedev(info.stx_dev_major, info.stx_dev_minor)),
                                static_cast<ino_t>(info.stx_ino)})
                       .second
                : !names.insert(root).second;
        if (!known) {
            distinct.push_back(root);
        }
    }
    return distinct;
}

namespace {

// What a check shows, kept for the card's part of the message; it runs on its own thread, so
// it asks the host nothing.
class CheckRecorder : public UpdateHost {
public:
    explicit CheckRecorder(bool everyLine) : everyLine_(everyLine) {}
    void ShowMessage(const std::string& text) override { message = text; }
    void ShowAccount(const std::string& text) override { account = text; }
    bool ListsEveryFailure() const override { return everyLine_; }
    void SetProgressRange(std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void RefreshAndPump() override {}

    // Each call replaces the text before it, so only the last one shown is kept.
    std::string message;
    std::string account;

private:
    bool everyLine_;
};

struct CheckJob {
    std::string root;
    const char* openMode = "r";
    bool readSerial = false;
    bool everyLine = false;
    void (*prepare)(const std::string& root) = nullptr;
    CheckedCard result;
    bool done = false;
};

void RunCheck(CheckJob& job) {
    CheckRecorder recorder(job.everyLine);
    CheckedCard checked;
    checked.check = CheckCard(recorder, job.openMode, job.root);
    checked.message = recorder.message;
    checked.account = recorder.account;
    if (checked.check.outcome == CardCheckOutcome::Ok && job.readSerial) {
        std::vector<std::uint8_t> serial(kSerialBytes);
        // One item of kSerialBytes is asked for, so a shorter file returns 0 and serial stays
        // empty instead of half filled.
        if (std::fread(serial.data(), kSerialBytes, 1, checked.check.serialFile.get()) == 1) {
            checked.serial = std::move(serial);
        }
    }
    if (checked.check.outcome == CardCheckOutcome::Ok) {
        // Reset only after the serial was read, and before prepare runs, so a passed check hands
        // back no open serial file.
        checked.check.serialFile.reset();
        if (job.prepare != nullptr) {
            job.prepare(job.root);
        }
    }
    job.result = std::move(checked);
}

} // namespace

std::vector<CheckedCard> CheckCards(UpdateHost& host, const char* openMode,
                                    const std::vector<std::string>& roots, bool readSerial,
                                    void (*prepare)(const std::string& root)) {
    // Each thread holds its own reference, so one that finishes after CheckCards returned still
    // has a valid mutex and job to write to.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<CheckJob> jobs;
    };
    auto shared = std::make_shared<Shared>();
    for (const std::string& root : roots) {
        // The values follow the field order of CheckJob. All jobs are in place before the first
        // thread starts, so the vector never grows while one uses it.
        shared->jobs.push_back(
            {root, openMode, readSerial, host.ListsEveryFailure(), prepare, {}, false});
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        std::thread thread;
        const auto work = [shared, i] {
            // The inputs are copied out so that the slow check runs without the mutex. Only the
            // pointer of openMode is copied: its text must outlive a thread left behind.
            CheckJob job;
            {
                const std::lock_guard lock(shared->mutex);
                const CheckJob& asked = shared->jobs[i];
                job.root = asked.root;
                job.openMode = asked.openMode;
                job.readSerial = asked.readSerial;
                job.everyLine = asked.everyLine;
                job.prepare = asked.prepare;
            }
            RunCheck(job);
            const std::lock_guard lock(shared->mutex);
            shared->jobs[i].result = std::move(job.result);
            shared->jobs[i].done = true;
            shared->changed.notify_all();
        };
        if (StartThread(thread, "check", work)) {
            thread.detach(); // it ends by itself, owning what it took if it never answers
        } else {
            work();
        }
    }
    // After a stop the checks have FanOut::kStopDeadline left; the command then ends as any
    // stopped one.
    auto deadline = std::chrono::steady_clock::now() + FanOut::kStalled;
    bool stopped = false;
    std::unique_lock lock(shared->mutex);
    // Call with the mutex held. With no roots it is true at once, and the result is empty.
    const auto allDone = [&] {
        return std::all_of(shared->jobs.begin(), shared->jobs.end(),
                           [](const CheckJob& job) { return job.done; });
    };
    while (!allDone() && std::chrono::steady_clock::now() < deadline) {
        shared->changed.wait_for(lock, std::chrono::milliseconds(50));
        if (stopped || allDone()) {
            continue;
        }
        // The host is called without the mutex, so finished checks can post their results
        // meanwhile.
        lock.unlock();
        stopped = !host.KeepAlive();
        lock.lock();
        if (stopped) {
            // A stop can only shorten the wait: if 2 s were left and the stop allowed 5 s, the 2 s
            // would stand.
            deadline = std::min(deadline, std::chrono::steady_clock::now() + FanOut::kStopDeadline);
        }
    }
    std::vector<CheckedCard> checked(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (shared->jobs[i].done) {
            checked[i] = std::move(shared->jobs[i].result);
        } else {
            checked[i].answered = false; // what its thread takes stays with it
        }
    }
    return checked;
}

std::vector<std::string> CommandRoots(const std::vector<std::string>& cardRoots) {
    std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    if (roots.empty()) {
        roots.emplace_back();
    }
    return roots;
}

} // namespace rq7
