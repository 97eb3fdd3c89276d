// One server file onto the card: downloaded whole into TransferBuffer-sized parts and
// written through CardFileWriter, so the card file changes only when the new copy is complete.
#pragma once

#include <filesystem>
#include <string>

#include "card_status.h"
#include "download_client.h"
#include "rq7_update.h"

namespace rq7 {

// cardName is what the user is told (progress and failure lines).
CardStatus DownloadToCard(DownloadClient& client, UpdateHost& host, const std::string& url,
                          const std::filesystem::path& cardFile, const std::string& cardName);

} // namespace rq7
