// The server layer as the commands use it: a client opened with the command's settings.
#pragma once

#include "download_client.h"
#include "rq7_update.h"

namespace rq7 {

// aheadBytes: TransferSettings::aheadBytes.
ClientHandle OpenClientFor(const ClientSettings& settings, std::size_t aheadBytes = 0);

} // namespace rq7
