// The card a command started on, held for the whole command: locked so that a second command
// (another window, or the console driver beside the window) cannot touch it at the same time,
// and noted so that every later write can tell whether that card is still the one mounted.
// A card can be unmounted under a running command while its mount folder stays (paths then
// lead onto the computer's own disk), or another card can be put in and mounted at the same
// place; a reader's slot may even give the new card the same device number, so the serial
// file's content is compared too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace rq7 {

class CardGuard {
public:
    enum class Outcome { Held, Busy, Gone };

    CardGuard() = default;
    ~CardGuard();
    CardGuard(const CardGuard&) = delete;
    CardGuard& operator=(const CardGuard&) = delete;

    // Locks the card root (an exclusive flock that leaves nothing on the card and ends with the
    // process) and notes its device and the content of its serial.yv5. Busy: another command
    // holds the card; nothing may be changed on it.
    Outcome Take(const std::filesystem::path& root);
    // Notes the card as Take does without holding its lock, for a command that only reads:
    // Busy when a command holds it. The lock is tested without waiting and let go at once,
    // so it is never held while the card is read (Held then means noted, not locked).
    Outcome Look(const std::filesystem::path& root);

    // The root is still the noted card: same device and folder, serial.yv5 as it was.
    bool StillThere() const;
    // folder lies on the noted card's device (it may have been unmounted and left bare).
    bool OnCard(const std::filesystem::path& folder) const;

    // A card that gave an I/O error (EIO, a file system gone read-only under the command, any
    // failed write, flush or rename that is neither "full" nor a refused name nor the card
    // gone) may have lost data that its caches still show: it is failing for the rest of the
    // command. NoteError marks it so for such an error and tells whether it is failing now;
    // it may be called from any thread.
    bool NoteError(int error) const;
    bool Failing() const { return failing_.load(); }

    dev_t Device() const { return device_; }
    // What serial.yv5 held when the command started.
    const std::string& Serial() const { return serial_; }

private:
    // Opens root and takes its flock with operation (LOCK_EX or LOCK_SH), then Note.
    Outcome Lock(const std::filesystem::path& root, int operation);
    Outcome Note();

    std::filesystem::path root_;
    int lockFd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string serial_;
    bool readOnlyAtStart_ = false; // write-protected: its EROFS is no failure
    mutable std::atomic<bool> failing_{false};
};

} // namespace rq7
