#include "card_write_batch.h"

#include <cerrno>

namespace rq7 {

void CardWriteBatch::Add(std::unique_ptr<CardFileWriter> writer, std::string cardName,
                         std::size_t order) {
    bytes_ += writer->Size();
    pending_.push_back({std::move(writer), std::move(cardName), order});
    if (pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes) {
        Advance();
    }
}

void CardWriteBatch::Commit() {
    Advance();
    FinishSettling();
    // A rename that a pulled card loses leaves the old file, never a mix, so the folders
    // are made durable once, when the command is about to say it is done.
    for (const auto& [folder, files] : renamedIn_) {
        const CardStatus synced = SyncFolder(folder);
        if (!synced.ok) {
            for (const Renamed& file : files) {
                report_.Fail(file.order, file.cardName, synced.reason);
            }
        }
    }
    renamedIn_.clear();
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
    if (!card_.StillThere()) {
        FailAll(pending_, CardErrorReason(ENODEV));
        bytes_ = 0;
        return;
    }
    // One flush for the whole card where the file system allows it; otherwise, or when it
    // reports an error, each file is flushed on its own (which also finds the ones it hit).
    const bool flushed = pending_.front().writer->FlushFileSystem();
    for (Pending& file : pending_) {
        const CardStatus status = flushed ? CardStatus::Ok() : file.writer->Flush();
        if (status.ok) {
            file.writer->StartReadBack();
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
            renamedIn_[file.writer->FinalPath().parent_path()].push_back(
                {file.cardName, file.order});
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
