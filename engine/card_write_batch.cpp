#include "card_write_batch.h"

#include <cerrno>

namespace rq7 {

CardWriteBatch::CardWriteBatch(UpdateReport& report, const CardGuard& card, std::size_t maxFiles,
                               std::uint64_t maxBytes)
    : report_(report), card_(card), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

void CardWriteBatch::Add(std::unique_ptr<CardFileWriter> writer, std::string cardName,
                         std::size_t order) {
    bytes_ += writer->Size();
    pending_.push_back({std::move(writer), std::move(cardName), order});
    if (pending_.size() >= maxFiles_ || bytes_ >= maxBytes_) {
        Advance();
    }
}

void CardWriteBatch::Commit() {
    Advance();
    FinishSettling();
    // A rename that a pulled card loses leaves the old file, never a mix, so the folders
    // are made durable once, when the command is about to say it is done; and only on the
    // card they are on: paths through a swapped card's place lead to another card.
    const bool there = renamedIn_.empty() || card_.StillThere();
    for (const auto& [folder, files] : renamedIn_) {
        const CardStatus synced = there ? SyncFolder(folder) : CardStatus::FromError(ENODEV);
        if (!synced.ok) {
            for (const Renamed& file : files) {
                report_.Fail(file.order, file.cardName, synced.reason);
            }
        }
    }
    renamedIn_.clear();
}

CardStatus CardWriteBatch::PutInPlace(CardFileWriter& writer) {
    CardStatus status = Flushed(writer, writer.FlushFileSystem());
    if (status.ok) {
        status = writer.Finish();
    }
    if (status.ok) {
        status = SyncFolder(writer.folder_);
    }
    return status;
}

CardStatus CardWriteBatch::Flushed(CardFileWriter& writer, bool wholeCardFlushed) {
    // Where the whole card could not be flushed, or it reported an error, each file is flushed
    // on its own, which also finds the ones it hit.
    CardStatus status = wholeCardFlushed ? CardStatus::Ok() : writer.Flush();
    if (status.ok) {
        writer.StartReadBack();
    }
    return status;
}

void CardWriteBatch::FailAll(std::vector<Pending>& files, const std::string& reason) {
    for (Pending& file : files) {
        report_.Fail(file.order, file.cardName, reason);
    }
    files.clear(); // the writers remove their temporaries
}

void CardWriteBatch::Advance() {
    FinishSettling();
    if (pending_.empty()) {
        return;
    }
    // A card that went away is not flushed: its writes could only fail, and slowly.
    if (!card_.StillThere()) {
        FailAll(pending_, CardErrorReason(ENODEV));
        bytes_ = 0;
        return;
    }
    // One flush for the whole card where the file system allows it.
    const bool flushed = pending_.front().writer->FlushFileSystem();
    for (Pending& file : pending_) {
        const CardStatus status = Flushed(*file.writer, flushed);
        if (status.ok) {
            settling_.push_back(std::move(file));
        } else {
            report_.Fail(file.order, file.cardName, status.reason);
        }
    }
    pending_.clear(); // writers that failed remove their temporaries here
    bytes_ = 0;
}

void CardWriteBatch::FinishSettling() {
    if (settling_.empty()) {
        return;
    }
    // The copies go in place only on the card they were written to.
    if (!card_.StillThere()) {
        FailAll(settling_, CardErrorReason(ENODEV));
        return;
    }
    for (Pending& file : settling_) {
        const CardStatus status = file.writer->Finish();
        if (status.ok) {
            renamedIn_[file.writer->folder_].push_back({file.cardName, file.order});
        } else {
            report_.Fail(file.order, file.cardName, status.reason);
        }
    }
    settling_.clear();
}

void CardWriteBatch::Abandon() {
    pending_.clear();
    settling_.clear();
    bytes_ = 0;
}

bool CardWriteBatch::Empty() const {
    return pending_.empty() && settling_.empty();
}

} // namespace rq7
