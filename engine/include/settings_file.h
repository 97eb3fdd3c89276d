// The settings file both programs read at their start:
// ${XDG_CONFIG_HOME:-$HOME/.config}/rq7-update/rq7-update.conf, with server=, ca-file=,
// connections=, proxy= and no-proxy=, each as the console's option of that name. One "name=value"
// per line; blank lines and lines that begin with "#" say nothing; a UTF-8 byte-order mark at the
// start does not count. A file with a line that cannot be used (also one with a control byte in a
// value) is ignored whole, and the problem names the file and the line. Only a regular file
// of at most 64 KiB is read: anything else (a FIFO, a device, a larger file) is ignored with
// the reason, and never blocks the program.
#pragma once

#include <string>

#include "rq7_update.h"

namespace rq7 {

// Where the file is looked for; empty when neither XDG_CONFIG_HOME nor HOME names a folder.
std::string SettingsFilePath();

struct SettingsFileResult {
    bool found = false; // the file exists (and could be opened)
    // "FILE:LINE: what is wrong; the file is ignored" (or "FILE: ..." for the file as a
    // whole), empty when none; text quoted from the file is cut to about 200 characters.
    std::string problem;
};

// Takes what the file at path sets into settings; a missing file changes nothing. On a
// problem nothing of the file is taken.
SettingsFileResult ReadSettingsFile(const std::string& path, ClientSettings& settings);

// Why url cannot be the update server's address; empty when it can be. The console's
// --server and the file's server= are judged alike.
std::string ServerUrlProblem(const std::string& url);
// Why value cannot be the proxy (an address or "environment") or the hosts reached directly;
// empty when it can. The texts never repeat the value: it may hold a password.
std::string ProxySettingProblem(const std::string& value);
std::string NoProxySettingProblem(const std::string& hosts);

} // namespace rq7
