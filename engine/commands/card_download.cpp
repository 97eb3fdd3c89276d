#include "card_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "card/card.h"
#include "update_rules.h"

namespace rq7 {

// The copies waiting in the batch hold room their old files give back once in place, so they
// go in place before a file is refused.
bool CardCouldHold(CardWriteBatch& batch, const CardGuard& card, RoomMaker* room,
                   const std::filesystem::path& path, std::uint64_t length) {
    const auto fits = [&] {
        const std::optional<std::uint64_t> free = MeasuredRoomFor(path, card.Device());
        if (!free || length <= *free) {
            return true; // not measured, the writes will tell; or room enough as it is
        }
        // Only a file that does not fit looks through the folders: most files fit.
        const std::uint64_t unlisted = room ? room->Available() : 0;
        return length <= *free + unlisted;
    };
    if (fits()) {
        return true;
    }
    if (batch.Empty()) {
        return false;
    }
    batch.Commit();
    return fits();
}

CardStatus ClassifiedCardFailure(const CardGuard& card, const std::filesystem::path& path,
                                 CardStatus status) {
    if (status.ok || status.stopped || status.error == 0) {
        return status;
    }
    if (!card.StillThere()) {
        return CardStatus::FromError(ENODEV);
    }
    if (card.NoteError(status.error)) {
        // What follows the card's own reason (what became of an old file) still holds.
        const std::string own = CardErrorReason(status.error);
        const bool prefixed = status.reason.compare(0, own.size(), own) == 0;
        CardStatus failing = CardStatus::Failed(
            kCardFailingReason + (prefixed ? status.reason.substr(own.size()) : std::string()));
        failing.error = status.error;
        return failing;
    }
    struct stat folder {};
    const bool folderThere = ::stat(path.parent_path().c_str(), &folder) == 0 &&
                             S_ISDIR(folder.st_mode) && card.OnCard(path.parent_path());
    if ((status.error == ENOENT || status.error == EINVAL || status.error == EILSEQ) &&
        folderThere) {
        // The card is there and so is the folder: its file system refused the name itself.
        CardStatus refused = CardStatus::Failed(kNameRefusedReason);
        refused.error = status.error;
        return refused;
    }
    return status;
}

std::size_t UpdatedCount(const DownloadedFiles& downloaded, const UpdateReport& report) {
    return static_cast<std::size_t>(
        std::count_if(downloaded.begin(), downloaded.end(),
                      [&](const Downloaded& file) { return !report.Failed(file.order); }));
}

void RecordDownloads(DownloadedFiles& downloaded, const UpdateReport& report, const CardGuard& card,
                     const std::filesystem::path& root, UpdateRecords& records) {
    if (card.Failing()) {
        // Files it called written may not be on it: the next run checks every one.
        downloaded.clear();
        records.ForgetAll();
        records.Save();
        return;
    }
    for (; !downloaded.empty(); downloaded.pop_front()) {
        const Downloaded& file = downloaded.front();
        // A file that failed on the way keeps its old copy, and that copy's record.
        if (!report.Failed(file.order)) {
            records.Remember(std::filesystem::path(file.path).lexically_relative(root).string(),
                             file.validators, file.path, file.hash);
        }
    }
    records.Save();
}

} // namespace rq7
