// The options and header fields of one attempt, set on a reused easy handle. Every option is
// checked: one that does not take would leave curl's default in force, such as a proxy from
// the environment or any protocol curl knows.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "download_client.h"
#include "proxy_settings.h"

namespace rq7 {

struct AttemptOptions {
    const std::string& url;
    bool https = false;
    const TransferSettings& settings;
    bool freshConnect = false; // the last answer was not HTTP: do not reuse its connection
    bool headOnly = false;     // a HEAD that compares a date and length
    const Validators& ifChanged;
    std::string ifRange; // with a Range from rangeFrom; empty: the whole file
    std::uint64_t rangeFrom = 0;
    void* owner = nullptr; // handed to the callbacks and kept as the handle's private pointer
    curl_write_callback onBody = nullptr;
    curl_write_callback onHeader = nullptr;
    ProxyRoute proxy; // the way to the server: straight, or through a proxy
};

// Why the file of certificates to trust cannot be used, or 0. curl would only say that the
// certificate could not be verified, which blames the server.
int CaFileProblem(const std::string& path);

// Sets the attempt's options; headers gets the header list the handle points at, which the
// caller frees after the handle no longer uses it. False when one did not take.
bool SetAttemptOptions(CURL* easy, const AttemptOptions& options, curl_slist*& headers);

} // namespace rq7
