#include "network.h"

namespace rq7 {

bool StartNetwork() {
    return StartNetworkLayer();
}

void StopNetwork() {
    StopNetworkLayer();
}

std::string ClientSettings::EffectiveBaseUrl() const {
    std::string url = baseUrl.empty() ? ServerBaseUrl() : baseUrl;
    // Callers append "DATA/" and the like directly, so the slash must be there.
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    return url;
}

ClientHandle OpenClientFor(const ClientSettings& settings, std::size_t aheadBytes) {
    TransferSettings transfer;
    transfer.connectTimeout = settings.connectTimeout;
    transfer.stallTimeout = settings.stallTimeout;
    transfer.retries = settings.retries;
    transfer.retryPause = settings.retryPause;
    transfer.caFile = settings.caFile;
    transfer.connections = settings.connections;
    transfer.aheadBytes = aheadBytes;
    // The environment is read here, once a client opens, and only when the settings ask.
    transfer.proxy = ResolveProxy(settings.proxy, settings.noProxy);
    return OpenClient(transfer);
}

} // namespace rq7
