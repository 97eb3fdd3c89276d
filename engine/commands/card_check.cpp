#include "card_check.h"

#include <sys/stat.h>

#include "card/card.h"
#include "messages.h"

namespace rq7 {

CardCheck CheckCard(UpdateHost& host, const char* openMode, const std::string& cardRoot) {
    CardCheck check;
    // Any chosen volume, the file system root "/" among them, goes on to the serial check.
    if (cardRoot.empty()) {
        host.ShowMessage(kSelectDriveText);
        check.outcome = CardCheckOutcome::NoDrive;
        return check;
    }
    check.serialFile.reset(std::fopen(CardPath(cardRoot, "serial.yv5").c_str(), openMode));
    // A folder opens here too, but only a file is the device's serial file.
    struct stat info {};
    if (!check.serialFile || ::fstat(::fileno(check.serialFile.get()), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        check.serialFile.reset();
        host.ShowMessage(kWrongDriveText);
        check.outcome = CardCheckOutcome::WrongDrive;
        return check;
    }
    check.card = std::make_unique<CardGuard>();
    switch (check.card->Take(cardRoot)) {
    case CardGuard::Outcome::Held:
        check.outcome = CardCheckOutcome::Ok;
        return check;
    case CardGuard::Outcome::Busy:
        host.ShowMessage(kCardBusyText);
        check.outcome = CardCheckOutcome::Busy;
        break;
    case CardGuard::Outcome::Gone:
        host.ShowMessage(kWrongDriveText);
        check.outcome = CardCheckOutcome::WrongDrive;
        break;
    }
    check.serialFile.reset();
    check.card.reset();
    return check;
}

CommandResult CheckFailure(const CardCheck& check) {
    return check.outcome == CardCheckOutcome::Busy ? CommandResult::CardBusy
                                                   : CommandResult::CardCheckFailed;
}

} // namespace rq7
