/*
 * Passes network start and stop straight to the network layer.
 */
#include "download_client.h"
#include "rq7_update.h"

namespace rq7 {

bool StartNetwork() {
    return StartNetworkLayer();
}

void StopNetwork() {
    StopNetworkLayer();
}

} // namespace rq7
