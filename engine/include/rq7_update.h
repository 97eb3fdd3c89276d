// The card operations and the interface through which they drive whatever shows them (the
// window or the console driver). Nothing here knows which of the two it runs under.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rq7 {

// The card's mount root, an absolute path without a trailing "/" (the file system root is
// "/"). Assigned whole by the
// drive selector or the console driver; the operations read it once at their start.
extern std::string TargetDrive;

// Settings a command's downloads run with. Tests and the console driver name another server
// or shorten the time-outs; the window keeps the defaults.
struct ClientSettings {
    std::string baseUrl; // empty: ServerBaseUrl()
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds stallTimeout{30000}; // no byte for this long abandons a transfer
    int retries = 2;                               // further tries after a broken transfer
    std::chrono::milliseconds retryPause{1000};
    std::string caFile; // certificates to trust for https; empty: the system's store
    // Requests in flight at once, and connections to the server at most; 1 asks for one file
    // after the other.
    int connections = 6;
    // The way to the server: empty, straight to it (whatever the environment says);
    // "environment", the proxies that http_proxy, https_proxy and no_proxy name; or a proxy's
    // address (http, https, socks5, socks5h; "user:password@" is never shown).
    std::string proxy;
    std::string noProxy; // hosts reached directly even so, separated by commas
    // Download every file in full, whatever earlier runs recorded (the records are still
    // written for the next run).
    bool full = false;

    // The base address in use, always ending with "/".
    std::string EffectiveBaseUrl() const;
};

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    // Modal: returns when the user has dismissed the text. Several lines are separated by "\n".
    virtual void ShowMessage(const std::string& text) = 0;
    virtual void SetProgressRange(std::int32_t max) = 0;
    // Whether the closing message is the whole account: every file that was not updated, a
    // reason that several share said once, and why a card check failed. A window's box keeps
    // a line limit and counts the rest.
    virtual bool ListsEveryFailure() const { return false; }
    // The whole account of a command, given just before its closing message when the two may
    // differ, for a host that keeps it where the box cannot (details, a log).
    virtual void ShowAccount(const std::string& /*text*/) {}
    virtual void SetProgressPos(std::int32_t pos) = 0;
    // Controls take the dialog's data, then every waiting window event is handled.
    virtual void RefreshAndPump() = 0;

    // Called about every 50 ms while a download waits on the network, so that a window can
    // repaint without taking user input. Returning false stops the command at once.
    virtual bool KeepAlive() { return true; }
    // The index-th file of count (from 1) starts now: its progress (TransferProgress) moves
    // the bar from the position last set towards next, which is where the following file
    // starts.
    virtual void FileStarted(std::size_t /*index*/, std::size_t /*count*/, std::int32_t /*next*/) {}
    // Progress of the file being downloaded: its card name and the bytes so far (total -1
    // when the server did not announce it).
    virtual void TransferProgress(const std::string& /*cardName*/, std::uint64_t /*bytes*/,
                                  std::int64_t /*total*/) {}
    // What the network layer itself said about a failed download (e.g. "Connection refused"),
    // for a host that shows details on request; the message already names the reason.
    virtual void FailureDetail(const std::string& /*cardName*/, const std::string& /*detail*/) {}
    // A stopped command's account: how many files it put in place, then one line per file it
    // did not, for a host that still shows something after a stop (the window has gone).
    virtual void ShowStopped(const std::string& /*text*/) {}
};

// How a command ended, for callers that need more than the message (the console driver's
// exit status).
enum class CommandResult {
    Done,            // every file it had to write is on the card
    Incomplete,      // it ran, but something was not updated (the message lists what)
    CardCheckFailed, // "Select Drive !" or "Wrong Drive selected !"
    CardBusy,        // another command is updating the card; nothing was touched
    Stopped, // KeepAlive asked to stop: nothing more was fetched, the complete copies were put in
             // place, no message shown (ShowStopped has the account)
};

// The network for the whole process: StartNetwork before the first command (false when it
// cannot be used), StopNetwork after the last.
bool StartNetwork();
void StopNetwork();
// Lifts the process's soft limit of open files to its hard limit (or to what the commands can
// ever use), at the start of the program: several cards at once keep many card files open,
// and a desktop's usual soft limit of 1024 is far below what it allows.
void RaiseOpenFilesLimit();
// The update server's base address chosen when the tool was built.
const std::string& ServerBaseUrl();

CommandResult UpdateSoftware(UpdateHost& host, const ClientSettings& settings = {});
CommandResult UpdateManualsAndDatabase(UpdateHost& host, const ClientSettings& settings = {});
CommandResult WriteMarkerFiles(UpdateHost& host);

// The same commands on several cards at once, each given by its mount root as TargetDrive
// would hold it. A root named twice (also through a link or a bind mount: the same device and
// root folder) is used once, and one card left runs exactly as the command above does. With
// several, each card is checked, locked and written on its own, every server file is
// downloaded once for all of them, and the one message lists each card's result under its
// root ("/media/anna/CARD1: Done !"). The result is Done only when every card is done, and
// CardCheckFailed when no card passed the card check.
struct CardResult {
    std::string root;
    CommandResult result = CommandResult::Done;
};
CommandResult UpdateSoftware(UpdateHost& host, const std::vector<std::string>& cardRoots,
                             const ClientSettings& settings = {},
                             std::vector<CardResult>* each = nullptr);
CommandResult UpdateManualsAndDatabase(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                       const ClientSettings& settings = {},
                                       std::vector<CardResult>* each = nullptr);
CommandResult WriteMarkerFiles(UpdateHost& host, const std::vector<std::string>& cardRoots,
                               std::vector<CardResult>* each = nullptr);
// Whether each card is current: what UpdateSoftware and UpdateManualsAndDatabase would do on
// it, found as a second run finds it (records, the card copy's content, conditional
// requests, of whose full answers no body is read) without writing to the card or to the
// records, and without locking it; a card being updated is refused. One message, each card
// under its root when there are several. Done when every card is current, Incomplete when
// something would change or could not be checked, CardBusy for one card being updated,
// CardCheckFailed when no card passed the card check, Stopped when KeepAlive asked to stop.
struct StatusChoice {
    bool software = true;
    bool manuals = true;
    bool listCurrent = false; // name each current file too
};
CommandResult CheckCardsCurrent(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                const ClientSettings& settings = {},
                                const StatusChoice& choice = {});
// cardRoots without the roots that name a card named before.
std::vector<std::string> DistinctCardRoots(const std::vector<std::string>& cardRoots);

} // namespace rq7
