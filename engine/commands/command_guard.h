// No exception leaves a command: what the engine does not expect of the computer (memory that
// runs out, a thread that cannot be started, a file system call that throws) ends the command
// with a message that says what went wrong, never with "Done !".
#pragma once

#include <functional>
#include <string>

#include "rq7_update.h"

namespace rq7 {

// What the exception being handled says, as a reason for the user; call only in a catch.
std::string CurrentExceptionReason();

CommandResult Guarded(UpdateHost& host, const std::function<CommandResult()>& run);

} // namespace rq7
