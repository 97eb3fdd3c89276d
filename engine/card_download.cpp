#include "card_download.h"

#include <cerrno>
#include <memory>

#include "card_file_writer.h"
#include "transfer_buffers.h"

namespace rq7 {

namespace {

CardStatus DownloadFailed(const Request& request) {
    if (FailureOf(request) == DownloadFailure::Stopped) {
        return CardStatus::Stop();
    }
    return CardStatus::Failed(DescribeFailure(FailureOf(request), HttpStatusOf(request)));
}

// Downloads the whole body into a new writer; on success the writer holds the complete
// copy, not yet flushed.
CardStatus Download(DownloadClient& client, UpdateHost& host, const std::string& url,
                    CardFileWriter& writer) {
    auto request = OpenRequest(client, url);
    const ReadResult first = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
    if (!IsUsableDownload(first.ok, first.count)) {
        const CardStatus status = first.ok
                                      ? CardStatus::Failed("the server sent no usable file (only " +
                                                           std::to_string(first.count) + " bytes)")
                                      : DownloadFailed(*request);
        CloseRequest(request);
        return status;
    }
    CardStatus status = writer.Open();
    ReadResult part = first;
    while (status.ok && part.count > 0) {
        status = writer.Append(TransferBuffer.data(), part.count);
        if (!status.ok) {
            break;
        }
        part = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
        if (!part.ok) {
            status = DownloadFailed(*request);
        }
    }
    CloseRequest(request);
    if (status.ok && !host.KeepAlive()) {
        status = CardStatus::Stop();
    }
    return status;
}

} // namespace

CardStatus DownloadToCard(DownloadClient& client, UpdateHost& host, const std::string& url,
                          const std::filesystem::path& cardFile, const std::string& cardName,
                          CardWriteBatch& batch) {
    SetWaitHook(client, [&host, &cardName](const TransferStatus& status) {
        host.TransferProgress(cardName, status.bytes, status.total);
        return host.KeepAlive();
    });
    auto writer = std::make_unique<CardFileWriter>(cardFile);
    CardStatus status = Download(client, host, url, *writer);
    if (!status.ok && status.error == ENOSPC && !batch.Empty()) {
        // The copies waiting in the batch hold space that their old files give back once
        // they are in place; then this file may fit.
        writer.reset();
        batch.Commit();
        writer = std::make_unique<CardFileWriter>(cardFile);
        status = Download(client, host, url, *writer);
    }
    if (!status.ok) {
        return status; // the writer removes its temporary
    }
    batch.Add(std::move(writer), cardName);
    return CardStatus::Ok();
}

} // namespace rq7
