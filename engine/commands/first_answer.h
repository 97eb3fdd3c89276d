// What the server's first answer to a file's request says, judged before a byte of it is
// written anywhere. Every file of every command, for one card or many, first try or second,
// is judged here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download_client.h"
#include "rq7_update.h"

namespace rq7 {

struct FirstAnswer {
    enum class Kind {
        Take,    // a body to take: its first count bytes are in the buffer
        Current, // "not modified": the copies asked about are the server's file
        Again,   // another version came than the one begun: the file begins anew
        Refused, // reason says why; nothing of it is taken
        Stopped, // the host asked to stop
    };
    Kind kind = Kind::Refused;
    std::size_t count = 0;
    std::string reason;
    Validators got;           // what the server said of the body taken
    std::int64_t length = -1; // its announced length; -1 when it announced none
};

// Reads the first part of request's answer into buffer (size bytes at most) and judges it. ask
// is what request was asked with: an answer saying the file changed since is asked for again
// whole (request is then the new one). last: no further start is allowed, so an answer that
// would begin anew is refused with its reason. The caller closes request. read, when given, is
// that first read, made already into buffer.
FirstAnswer JudgeFirstAnswer(DownloadClient& client, UpdateHost& host, RequestHandle& request,
                             const std::string& url, const std::string& name, const Validators& ask,
                             std::uint8_t* buffer, std::size_t size, bool last,
                             const ReadResult* read = nullptr);

// Why request failed, as the user reads it; what curl said in detail goes to the host first.
std::string FailureReason(UpdateHost& host, const std::string& name, const Request& request,
                          const std::string& url);

// A card's record names the version the server sent: its copy is that file. A date names one
// only with the same length.
bool SameVersion(const Validators& recorded, const Validators& got, std::int64_t length);

} // namespace rq7
