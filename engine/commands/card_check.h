// The check every command runs first: a drive is chosen, it holds the device's card, and no
// other command is updating that card.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "card/card.h"
#include "rq7_update.h"

namespace rq7 {

enum class CardCheckOutcome { NoDrive, WrongDrive, Busy, Ok };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

struct CardCheck {
    CardCheckOutcome outcome = CardCheckOutcome::NoDrive;
    UniqueFile serialFile;           // open on Ok; the caller closes it
    std::unique_ptr<CardGuard> card; // held on Ok, for the whole command
};

// Shows "Select Drive !", "Wrong Drive selected !" or the busy text through host on failure.
// cardRoot is the command's copy of TargetDrive.
CardCheck CheckCard(UpdateHost& host, const char* openMode, const std::string& cardRoot);

// The same check for a command that only reads the card: the card is noted, not locked (an
// update may start on it at any time), nothing on it is touched, and Busy while a command
// updates it.
CardCheck LookAtCard(UpdateHost& host, const char* openMode, const std::string& cardRoot);

// "Wrong Drive selected !", with the reason on the next line where the whole account is shown.
void ShowWrongDrive(UpdateHost& host, const char* reason);

// The command's result for a failed check.
CommandResult CheckFailure(const CardCheck& check);

// Takes what a card's check would show, for the card's part of the one message.
class CheckHost : public UpdateHost {
public:
    explicit CheckHost(UpdateHost& host) : host_(host) {}
    void ShowMessage(const std::string& text) override { message = text; }
    void ShowAccount(const std::string& text) override { account = text; }
    bool ListsEveryFailure() const override { return host_.ListsEveryFailure(); }
    void SetProgressRange(std::int32_t) override {}
    void SetProgressPos(std::int32_t) override {}
    void RefreshAndPump() override { host_.RefreshAndPump(); }
    bool KeepAlive() override { return host_.KeepAlive(); }

    std::string message;
    std::string account;

private:
    UpdateHost& host_;
};

} // namespace rq7
