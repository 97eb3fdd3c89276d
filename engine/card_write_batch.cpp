#include "card_write_batch.h"

#include <set>

namespace rq7 {

void CardWriteBatch::Add(std::unique_ptr<CardFileWriter> writer, std::string cardName) {
    bytes_ += writer->Size();
    pending_.push_back({std::move(writer), std::move(cardName)});
    if (pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes) {
        Commit();
    }
}

void CardWriteBatch::Commit() {
    if (pending_.empty()) {
        return;
    }
    pending_.front().writer->FlushFileSystem();
    std::vector<bool> flushed(pending_.size(), false);
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        // After the file-system flush this only confirms the file, and reports its error.
        const CardStatus status = pending_[i].writer->Flush();
        if (status.ok) {
            pending_[i].writer->StartReadBack();
            flushed[i] = true;
        } else {
            report_.Fail(pending_[i].cardName, status.reason);
        }
    }
    std::set<std::filesystem::path> folders;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (!flushed[i]) {
            continue;
        }
        const CardStatus status = pending_[i].writer->Finish();
        if (status.ok) {
            folders.insert(pending_[i].writer->FinalPath().parent_path());
        } else {
            report_.Fail(pending_[i].cardName, status.reason);
        }
    }
    for (const auto& folder : folders) {
        SyncFolder(folder); // the renames themselves must survive a pulled card
    }
    pending_.clear(); // writers that failed remove their temporaries here
    bytes_ = 0;
}

void CardWriteBatch::Abandon() {
    pending_.clear();
    bytes_ = 0;
}

} // namespace rq7
