#include "command_guard.h"

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "messages.h"

namespace rq7 {

std::string CurrentExceptionReason() {
    std::string reason;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        reason = "the computer ran out of memory";
    } catch (const std::filesystem::filesystem_error& error) {
        reason = error.path1().string() + ": " + error.code().message();
    } catch (const std::system_error& error) {
        reason = "the tool could not go on (" + error.code().message() + ")";
    } catch (const std::exception& error) {
        reason = std::string("the tool could not go on (") + error.what() + ")";
    } catch (...) {
        reason = "the tool could not go on";
    }
    return reason;
}

CommandResult Guarded(UpdateHost& host, const std::function<CommandResult()>& run) {
    std::string reason;
    try {
        return run();
    } catch (...) {
        try {
            reason = CurrentExceptionReason();
        } catch (...) {
            reason = "the tool could not go on";
        }
    }
    // Whatever it had put in place is in place; the rest keeps its old files.
    try {
        host.ShowMessage(std::string(kNotEverythingText) + "\n" + reason);
    } catch (...) {
        // Not even the message could be made: the result still says it.
    }
    return CommandResult::Incomplete;
}

} // namespace rq7
