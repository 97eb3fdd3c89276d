#include "card_write_batch.h"

namespace rq7 {

void CardWriteBatch::Add(std::unique_ptr<CardFileWriter> writer, std::string cardName) {
    bytes_ += writer->Size();
    pending_.push_back({std::move(writer), std::move(cardName)});
    if (pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes) {
        Advance();
    }
}

void CardWriteBatch::Commit() {
    Advance();
    FinishSettling();
    // A rename that a pulled card loses leaves the old file, never a mix, so the folders
    // are made durable once, when the command is about to say it is done.
    for (const auto& folder : renamedIn_) {
        SyncFolder(folder);
    }
    renamedIn_.clear();
}

void CardWriteBatch::Advance() {
    FinishSettling();
    if (pending_.empty()) {
        return;
    }
    // One flush for the whole card; only when it reports an error is each file flushed
    // on its own, to find the ones it hit.
    const bool flushed = pending_.front().writer->FlushFileSystem();
    for (Pending& file : pending_) {
        const CardStatus status = flushed ? CardStatus::Ok() : file.writer->Flush();
        if (status.ok) {
            file.writer->StartReadBack();
            settling_.push_back(std::move(file));
        } else {
            report_.Fail(file.cardName, status.reason);
        }
    }
    pending_.clear(); // writers that failed remove their temporaries here
    bytes_ = 0;
}

void CardWriteBatch::FinishSettling() {
    for (Pending& file : settling_) {
        const CardStatus status = file.writer->Finish();
        if (status.ok) {
            renamedIn_.insert(file.writer->FinalPath().parent_path());
        } else {
            report_.Fail(file.cardName, status.reason);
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
