/*
 * Tests the chosen root, then the serial file on it; the first failure shows its message and ends
 * the check.
 */
#include "card_check.h"

#include "card_paths.h"
#include "messages.h"

namespace rq7 {

CardCheck CheckCard(UpdateHost& host, const char* openMode, const std::string& cardRoot) {
    CardCheck check;
    // A one-character root such as "/" counts as no drive.
    if (cardRoot.size() < 2) {
        host.ShowMessage(kSelectDriveText);
        check.outcome = CardCheckOutcome::NoDrive;
        return check;
    }
    // Opening is the whole test; nothing is read.
    check.serialFile.reset(std::fopen(CardPath(cardRoot, "serial.yv5").c_str(), openMode));
    if (!check.serialFile) {
        host.ShowMessage(kWrongDriveText);
        check.outcome = CardCheckOutcome::WrongDrive;
        return check;
    }
    check.outcome = CardCheckOutcome::Ok;
    return check;
}

} // namespace rq7
