#include "card_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card/card.h"
#include "messages.h"

namespace rq7 {

namespace {

// Without blocking, so that a FIFO or a device under the name cannot hang the check; only a
// regular file is the device's serial file (a folder opens too).
UniqueFile OpenSerialFile(const std::filesystem::path& path, const char* openMode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    UniqueFile file(::fdopen(fd, openMode));
    if (!file) {
        ::close(fd);
    }
    return file;
}

// take: lock the card for the whole command; otherwise only note it, refused when busy.
CardCheck Check(UpdateHost& host, const char* openMode, const std::string& cardRoot, bool take) {
    CardCheck check;
    // Any chosen volume, the file system root "/" among them, goes on to the serial check.
    if (cardRoot.empty()) {
        host.ShowMessage(kSelectDriveText);
        check.outcome = CardCheckOutcome::NoDrive;
        return check;
    }
    check.serialFile = OpenSerialFile(CardPath(cardRoot, "serial.yv5"), openMode);
    if (!check.serialFile) {
        struct stat root {};
        const bool folder = ::stat(cardRoot.c_str(), &root) == 0 && S_ISDIR(root.st_mode);
        ShowWrongDrive(host, folder ? kNoSerialFileReason : kNoSuchFolderReason);
        check.outcome = CardCheckOutcome::WrongDrive;
        return check;
    }
    check.card = std::make_unique<CardGuard>();
    switch (take ? check.card->Take(cardRoot) : check.card->Look(cardRoot)) {
    case CardGuard::Outcome::Held:
        if (take) {
            RecoverHeldCopies(check.card->Serial(), cardRoot, check.card->Device());
        }
        check.outcome = CardCheckOutcome::Ok;
        return check;
    case CardGuard::Outcome::Busy:
        host.ShowMessage(kCardBusyText);
        check.outcome = CardCheckOutcome::Busy;
        break;
    case CardGuard::Outcome::Gone:
        ShowWrongDrive(host, kNoSerialFileReason);
        check.outcome = CardCheckOutcome::WrongDrive;
        break;
    }
    check.serialFile.reset();
    check.card.reset();
    return check;
}

} // namespace

CardCheck CheckCard(UpdateHost& host, const char* openMode, const std::string& cardRoot) {
    return Check(host, openMode, cardRoot, true);
}

CardCheck LookAtCard(UpdateHost& host, const char* openMode, const std::string& cardRoot) {
    return Check(host, openMode, cardRoot, false);
}

void ShowWrongDrive(UpdateHost& host, const char* reason) {
    const std::string account = std::string(kWrongDriveText) + "\n" + reason;
    host.ShowAccount(account);
    host.ShowMessage(host.ListsEveryFailure() ? account : kWrongDriveText);
}

CommandResult CheckFailure(const CardCheck& check) {
    return check.outcome == CardCheckOutcome::Busy ? CommandResult::CardBusy
                                                   : CommandResult::CardCheckFailed;
}

} // namespace rq7
