/*
 * Reports EPERM or EACCES as ENOSPC when room is short: 10 bytes free, 20 needed.
 */
#include "card_status.h"

#include <cerrno>

namespace rq7 {

int ClassifiedWriteError(int error, std::uint64_t freeBytes, std::uint64_t needed) {
    if ((error == EPERM || error == EACCES) && (freeBytes == 0 || freeBytes < needed)) {
        return ENOSPC;
    }
    return error;
}

} // namespace rq7
