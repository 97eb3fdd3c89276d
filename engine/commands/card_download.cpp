#include "card_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "card/card.h"
#include "transfer_buffers.h"
#include "update_rules.h"

namespace rq7 {

namespace {

CardStatus DownloadFailed(UpdateHost& host, const std::string& name, const Request& request,
                          const std::string& url) {
    if (FailureOf(request) == DownloadFailure::Stopped) {
        return CardStatus::Stop();
    }
    if (const std::string detail = DetailOf(request); !detail.empty()) {
        host.FailureDetail(name, detail);
    }
    return CardStatus::Failed(DescribeFailure(request, url));
}

// The progress hook lives as long as its file's download.
class WaitHookFor {
public:
    WaitHookFor(DownloadClient& client, UpdateHost& host, std::string name) : client_(client) {
        SetWaitHook(client, [&host, name = std::move(name)](const TransferStatus& status) {
            host.TransferProgress(name, status.bytes, status.total);
            return host.KeepAlive();
        });
    }
    ~WaitHookFor() { SetWaitHook(client_, {}); }
    WaitHookFor(const WaitHookFor&) = delete;
    WaitHookFor& operator=(const WaitHookFor&) = delete;

private:
    DownloadClient& client_;
};

bool CouldHold(CardDownloads& downloads, const CardFile& file, std::uint64_t length) {
    return CardCouldHold(downloads.batch, downloads.card, downloads.makeRoom, file.path, length);
}

// Downloads the whole body into a fresh sink (a card writer or a copy held on the computer);
// on success the sink holds the complete file, not yet flushed.
template <typename Sink>
CardStatus DownloadInto(CardDownloads& downloads, const std::string& url, const CardFile& file,
                        RequestHandle& asked, Sink& sink, bool& startOver, Validators& got) {
    startOver = false;
    // The request asked ahead is used once; a further start asks anew.
    RequestHandle request =
        asked ? std::move(asked) : OpenRequest(downloads.client, url, file.askIfChanged);
    ReadResult first = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
    if (!first.ok && IsCurrent(file.askIfChanged, FailureOf(*request))) {
        CloseRequest(request);
        return CardStatus::Current();
    }
    if (!first.ok && FailureOf(*request) == DownloadFailure::Changed) {
        // Not the card's version: the file whole.
        CloseRequest(request);
        request = OpenRequest(downloads.client, url);
        first = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
    }
    got = ValidatorsOf(*request);
    if (!first.ok && FailureOf(*request) == DownloadFailure::StartOver) {
        startOver = true;
    }
    if (!IsUsableDownload(first.ok, first.count)) {
        const CardStatus status = first.ok
                                      ? CardStatus::Failed(TooShortReason(first.count, url))
                                      : DownloadFailed(downloads.host, file.name, *request, url);
        CloseRequest(request);
        return status;
    }
    // Judged on the first decoded bytes, before anything is written: a captive portal's
    // log-in page comes with any type, or none.
    if (IsWebPageInsteadOf(ContentTypeOf(*request), file.name) ||
        BodyIsWebPageInsteadOf(TransferBuffer.data(), first.count, file.name)) {
        CloseRequest(request);
        return CardStatus::Failed(WebPageReason(url));
    }
    // An announced length the card cannot take is refused before a byte is kept anywhere.
    if (const std::int64_t length = AnnouncedLengthOf(*request);
        length >= 0 && !CouldHold(downloads, file, static_cast<std::uint64_t>(length))) {
        CloseRequest(request);
        return CardStatus::Failed(kTooLargeForCardReason);
    }
    CardStatus status = sink.Open();
    ReadResult part = first;
    while (status.ok && part.count > 0) {
        status = sink.Append(TransferBuffer.data(), part.count);
        if (!status.ok) {
            break;
        }
        part = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
        if (!part.ok) {
            // The server sent another version than the part already held: only a fresh copy
            // is sound.
            startOver = FailureOf(*request) == DownloadFailure::StartOver;
            status = DownloadFailed(downloads.host, file.name, *request, url);
        }
    }
    CloseRequest(request);
    // A copy whose last byte came in is complete: a stop from here on still puts it in place.
    return status;
}

template <typename Sink, typename MakeSink>
CardStatus Download(CardDownloads& downloads, const std::string& url, const CardFile& file,
                    RequestHandle& asked, std::unique_ptr<Sink>& sink, MakeSink make,
                    Validators& got) {
    CardStatus status;
    bool startOver = false;
    // A break that cannot be continued starts the file over, as often as a break may be
    // retried.
    for (int start = 0; start <= downloads.retries; ++start) {
        sink = make(); // a fresh one each time: nothing of an earlier version is kept
        status = DownloadInto(downloads, url, file, asked, *sink, startOver, got);
        if (!startOver) {
            break;
        }
    }
    return status;
}

bool NoRoom(const CardStatus& status) {
    return !status.ok && !status.stopped && status.error == ENOSPC;
}

CardStatus Classified(const CardDownloads& downloads, const CardFile& file, CardStatus status) {
    return ClassifiedCardFailure(downloads.card, file.path, std::move(status));
}

} // namespace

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

CardStatus DownloadToCard(CardDownloads& downloads, const std::string& url, const CardFile& file,
                          RequestHandle asked) {
    if (!downloads.host.KeepAlive()) {
        return CardStatus::Stop(); // after a stop nothing more is fetched
    }
    if (downloads.card.Failing()) {
        return CardStatus::Failed(kCardFailingReason); // nothing more goes onto it
    }
    const WaitHookFor hook(downloads.client, downloads.host, file.name);
    const auto cardWriter = [&] {
        return std::make_unique<CardFileWriter>(file.path, downloads.card.Device());
    };
    std::unique_ptr<CardFileWriter> writer;
    Validators got;
    CardStatus status = Download(downloads, url, file, asked, writer, cardWriter, got);
    if (NoRoom(status) && !downloads.batch.Empty()) {
        // The copies waiting in the batch hold space that their old files give back once
        // they are in place; then this file may fit.
        writer.reset();
        downloads.batch.Commit();
        status = Download(downloads, url, file, asked, writer, cardWriter, got);
    }
    if (NoRoom(status)) {
        // No room for the new copy beside the old one: keep it on the computer, then put it
        // in place of the old file if the two together fit, else with the room the unlisted
        // files give. It can be no larger than all of that together.
        writer.reset();
        const std::uint64_t unlisted = downloads.makeRoom ? downloads.makeRoom->Available() : 0;
        const std::uint64_t room = RoomFor(file.path, downloads.card.Device()) + unlisted;
        std::unique_ptr<HeldCopy> held;
        status = Download(
            downloads, url, file, asked, held,
            [room] {
                auto copy = std::make_unique<HeldCopy>();
                copy->SetLimit(room);
                return copy;
            },
            got);
        if (status.ok && !status.current && !downloads.card.StillThere()) {
            status = CardStatus::FromError(ENODEV);
        }
        if (status.ok && !status.current) {
            // Should the command be killed once the old file is gone, the next run finds it.
            status = held->NoteTarget(downloads.card.Serial(), file.path);
        }
        if (status.ok && !status.current) {
            RoomMaker* const maker = downloads.makeRoom;
            status = PutHeldCopyInPlace(
                *held, file.path, downloads.card.Device(), [maker, &file](std::uint64_t needed) {
                    return maker != nullptr && maker->Make(needed, file.name);
                });
            if (status.ok) {
                downloads.downloaded.push_back({file.order, file.path, got, held->Hash()});
            }
        }
        return Classified(downloads, file, status);
    }
    if (!status.ok) {
        return Classified(downloads, file, status); // the writer removes its temporary
    }
    if (status.current) {
        return status;
    }
    const std::uint64_t hash = writer->Hash();
    downloads.batch.Add(std::move(writer), file.name, file.order);
    downloads.downloaded.push_back({file.order, file.path, got, hash});
    return CardStatus::Ok();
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
