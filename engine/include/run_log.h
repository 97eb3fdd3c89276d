// The log both programs append each command's account to:
// ${XDG_STATE_HOME:-$HOME/.local/state}/rq7-update/log. A box or a terminal that has gone
// keeps nothing; the log does, for the user who asks later what a run did.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace rq7 {

// The log keeps this many bytes at most: its oldest entries go first, whole lines at a time.
inline constexpr std::size_t kRunLogLimit = std::size_t{1} << 20;

// Where the log is; empty when neither XDG_STATE_HOME nor HOME names a folder.
std::string RunLogPath();

struct RunLogEntry {
    std::string program;            // "RQ7_Update_Tool" or "rq7-update"
    std::string command;            // "software", "manuals", "markers"
    std::vector<std::string> cards; // the mount roots, as the command was given them
    std::string server;             // the base address; a user name and password never go in
    std::string account;            // the command's whole account, or its stop's
};

// Appends entry at path, making its folder when needed, then cuts the log to its last
// kRunLogLimit bytes at a line boundary. Two programs may append at once: each entry goes in
// whole. Returns what went wrong, empty when the entry is in the log.
std::string
AppendRunLog(const std::string& path, const RunLogEntry& entry,
             std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

} // namespace rq7
