// One server file onto the card: downloaded whole into TransferBuffer-sized parts and
// written through CardFileWriter, so the card file changes only when the new copy is complete.
#pragma once

#include <filesystem>
#include <string>

#include "card_status.h"
#include "card_write_batch.h"
#include "download_client.h"
#include "rq7_update.h"

namespace rq7 {

// cardName is what the user is told (progress and failure lines). The complete copy is
// handed to the batch and put in place when the batch commits; failures from then on are
// reported there.
CardStatus DownloadToCard(DownloadClient& client, UpdateHost& host, const std::string& url,
                          const std::filesystem::path& cardFile, const std::string& cardName,
                          CardWriteBatch& batch);

} // namespace rq7
