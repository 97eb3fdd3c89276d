#include "card_download.h"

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

} // namespace

CardStatus DownloadToCard(DownloadClient& client, UpdateHost& host, const std::string& url,
                          const std::filesystem::path& cardFile, const std::string& cardName) {
    SetWaitHook(client, [&host, &cardName](const TransferStatus& status) {
        host.TransferProgress(cardName, status.bytes, status.total);
        return host.KeepAlive();
    });
    auto request = OpenRequest(client, url);
    const ReadResult first = ReadOnce(*request, TransferBuffer.data(), TransferBuffer.size());
    if (!IsUsableDownload(first.ok, first.count)) {
        const CardStatus status =
            first.ok ? CardStatus::Failed("the server sent no usable file (only " +
                                          std::to_string(first.count) + " bytes)")
                     : DownloadFailed(*request);
        CloseRequest(request);
        return status;
    }
    CardFileWriter writer(cardFile);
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
    if (status.ok) {
        status = writer.Commit();
    }
    if (!status.ok) {
        writer.Abandon();
    }
    return status;
}

} // namespace rq7
