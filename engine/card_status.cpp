/*
 * Turns errno values into text for the user, and sorts permission errors caused by lack of room
 * from real ones.
 */
#include "card_status.h"

#include <cerrno>
#include <cstring>

namespace rq7 {

std::string CardErrorReason(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return "the card is full";
    case EROFS:
        return "the card is write-protected";
    case EACCES:
    case EPERM:
        return "the card does not allow writing there (permission denied)";
    // A path that vanished is taken as a card that went away.
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTCONN:
        return "the card was removed";
    case EIO:
        return "the card reported a write error";
    case ENAMETOOLONG:
        return "the name is too long for the card";
    default:
        return std::string("the card could not be written (") + std::strerror(error) + ")";
    }
}

int ClassifiedWriteError(int error, std::uint64_t freeBytes, std::uint64_t needed) {
    // With 4096 bytes free and 8192 needed, EPERM becomes ENOSPC; with needed 0, only zero free
    // bytes change it.
    if ((error == EPERM || error == EACCES) && (freeBytes == 0 || freeBytes < needed)) {
        return ENOSPC;
    }
    return error;
}

} // namespace rq7
