// The check every command runs first: a drive is chosen and it holds the device's card.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "rq7_update.h"

namespace rq7 {

enum class CardCheckOutcome { NoDrive, WrongDrive, Ok };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

struct CardCheck {
    CardCheckOutcome outcome = CardCheckOutcome::NoDrive;
    UniqueFile serialFile; // open on Ok; the caller closes it
};

// Shows "Select Drive !" or "Wrong Drive selected !" through host on failure. cardRoot is the
// command's copy of TargetDrive.
CardCheck CheckCard(UpdateHost& host, const char* openMode, const std::string& cardRoot);

} // namespace rq7
