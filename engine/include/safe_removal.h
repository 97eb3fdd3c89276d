// Safe removal of a card through udisks2 on the system bus: its file system is unmounted, then
// its drive is powered off where the drive can be. Both the window and the console driver use
// it; udisks2 and polkit decide what the user may do, so no root rights are needed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rq7 {

// A mounted file system as udisks2 sees it.
struct UdisksVolume {
    std::string device;                   // e.g. "/dev/sdb1"
    std::vector<std::string> mountPoints; // where that file system is mounted
    std::string label;
    std::uint64_t size = 0;      // bytes of the block device
    bool systemDevice = false;   // part of the computer itself (udisks2's HintSystem)
    bool ignore = false;         // udisks2 hides it from users (HintIgnore)
    bool removableDrive = false; // its drive has removable media or can be ejected
    bool canPowerOff = false;    // its drive can be powered off
};

// available is false when udisks2 cannot be asked; reason then says why.
struct UdisksView {
    bool available = false;
    std::string reason;
    std::vector<UdisksVolume> volumes;
};

// The mounted file systems udisks2 knows, asked with a time limit so that a caller that must
// stay responsive is never held longer.
UdisksView ListUdisksVolumes(std::chrono::milliseconds timeout);

// Whether udisks2 counts the volume among those a user mounts and removes: on a removable
// drive, not part of the computer, or mounted where udisks2 mounts for users.
bool IsUserVolume(const UdisksVolume& volume, const std::string& mountPoint);

enum class RemovalOutcome {
    Removed,  // unmounted (and powered off where the drive can be): the card may be pulled
    CardBusy, // a command holds the card; nothing was done
    Failed,   // udisks2 is absent or refused; the message says why
};

struct RemovalResult {
    RemovalOutcome outcome = RemovalOutcome::Failed;
    std::string message; // what the user reads, one line
};

// Never while a command updates the card: the command's lock on the card root is tried first,
// and a held lock refuses the removal. Waits for udisks2 to finish (an unmount flushes the
// card, which can take a while).
RemovalResult RemoveCardSafely(const std::string& cardRoot);

} // namespace rq7
