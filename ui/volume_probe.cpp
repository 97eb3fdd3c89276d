/*
 * Starts a detached thread for each root not already being looked at; it runs the probe and stores
 * the answer in a block shared with the caller. The caller waits until none is pending or time is
 * up, then returns a copy. A process-wide set of unanswered roots keeps later calls from piling
 * threads onto one that hangs.
 */
#include "volume_probe.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace rq7::ui {

namespace {

// The roots whose look has not come back yet, across drop-downs.
std::mutex g_inFlightMutex;
std::set<QString> g_inFlight;

// Owned jointly by the caller and its threads, so an answer that comes after the caller has left
// still lands in live memory.
struct Answers {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::optional<VolumeFacts>> facts;
    std::size_t pending = 0;
};

} // namespace

VolumeFacts ProbeVolume(const QString& rootPath) {
    VolumeFacts facts;
    const QByteArray root = rootPath.toLocal8Bit();
    struct statvfs fs {};
    if (::statvfs(root.constData(), &fs) == 0) {
        // f_blocks counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. On failure -1
        // stays.
        facts.bytesTotal = static_cast<qint64>(fs.f_blocks) * static_cast<qint64>(fs.f_frsize);
    }
    // The rule of the card check itself: a file of that name, followed like the check's open.
    struct stat serial {};
    const QByteArray serialPath = root + (root.endsWith('/') ? "" : "/") + "serial.yv5";
    facts.rq7Card = ::stat(serialPath.constData(), &serial) == 0 && S_ISREG(serial.st_mode);
    return facts;
}

std::vector<std::optional<VolumeFacts>> ProbeVolumes(const std::vector<QString>& roots,
                                                     const VolumeProbe& probe,
                                                     std::chrono::milliseconds deadline,
                                                     const ProbeTimeUp& timeUp) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto answers = std::make_shared<Answers>();
    answers->facts.resize(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        {
            const std::lock_guard<std::mutex> lock(g_inFlightMutex);
            if (!g_inFlight.insert(roots[i]).second) {
                continue; // still hanging since an earlier look: it would not answer now
            }
        }
        {
            const std::lock_guard<std::mutex> lock(answers->mutex);
            // Counted before the thread starts, so its decrement cannot come first.
            ++answers->pending;
        }
        std::thread([answers, i, root = roots[i], probe] {
            const VolumeFacts facts = probe(root);
            {
                const std::lock_guard<std::mutex> lock(g_inFlightMutex);
                // Erased before the answer is counted, so a caller woken by the last answer can
                // ask for this root again at once.
                g_inFlight.erase(root);
            }
            const std::lock_guard<std::mutex> lock(answers->mutex);
            answers->facts[i] = facts;
            if (--answers->pending == 0) {
                answers->done.notify_all();
            }
        }).detach();
    }
    std::unique_lock<std::mutex> lock(answers->mutex);
    if (timeUp) {
        // timeUp runs with the mutex held, so its count stays exact; workers report during the
        // wait, which releases it.
        while (answers->pending != 0 && !timeUp(answers->pending)) {
            answers->done.wait_for(lock, std::chrono::milliseconds(1));
        }
    } else {
        answers->done.wait_until(lock, until, [&] { return answers->pending == 0; });
    }
    return answers->facts;
}

} // namespace rq7::ui
