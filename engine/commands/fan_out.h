// One download feeding several cards. The command's thread reads each server file once into
// the parts of TransferBuffer and announces every part to each card's own thread, which
// writes it through that card's writer; a part is read into again only when every card has
// written it. So no card holds a copy of its own in memory, a slow card falls behind the others
// by at most the whole buffer, and only then does the download wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "card/card.h"
#include "card_download.h"
#include "download_client.h"
#include "records/copy_checks.h"
#include "records/update_records.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

// What one card does with one server file.
struct CardTask {
    enum class Kind {
        None,    // the file is not this card's (another device folder)
        Write,   // a new copy goes onto the card
        Current, // the card already holds the server's file
        Fail,    // refused without a request: reason says why
    };
    Kind kind = Kind::None;
    std::filesystem::path path;
    std::string reason;
    Validators ask; // what an earlier run recorded for this card's copy; may be empty
    // While set, ask waits for the copy to be read and found as recorded: the file is not
    // asked for with it before (FanOut::AwaitChecks).
    std::shared_ptr<CopyCheck> check;
    // What the card's own lane looks at before the file is asked for (FanOut::Prepare), so
    // that no card is touched on the command's thread.
    std::string relative;     // the card file from the root; its record's key
    bool checkTarget = false; // its path is judged on the card (folders, links, other drives)
    bool askRecords = false;  // the card's copy and its record decide what is asked
    // It found no room beside its old copy before: held on the computer this time, then put
    // beside it or in its place with every way the card has to make room.
    bool secondTry = false;
};

struct FileJob {
    std::string url;
    std::string name;  // what the user is told
    std::size_t order; // its place in each card's report
    std::vector<CardTask> cards;
    std::int64_t length = -1; // what the server announced; -1 when it did not
};

bool SameValidators(const Validators& a, const Validators& b);
// Whether some card writes job's file, so that it is asked for at all.
bool SomeCardWrites(const FileJob& job);
// What job's one request asks with: the validators every card that writes it recorded alike,
// otherwise none (the whole file, once for all).
Validators SharedAsk(const FileJob& job);

// A card of the set, from its check to its result. Between Start and the end of a run only
// its own thread touches it.
struct SetCard {
    std::string root;
    std::unique_ptr<CardGuard> guard; // held while the command runs on the card
    UpdateReport report;
    std::unique_ptr<UpdateRecords> records;
    std::unique_ptr<CopyChecks> checks; // reads its copies ahead; used by its lane only
    std::unique_ptr<CardWriteBatch> batch;
    DownloadedFiles downloaded;
    // Files whose new copy found no room beside the old one: sent once more at the end
    // (FanOut::SecondTries), held on the computer and put in place with every way the card
    // has to make room.
    std::vector<std::pair<std::string, CardFile>> noRoom;
    bool gone = false;
    std::atomic<bool> goneSeen{false};       // gone, as the command's thread may read it
    std::set<std::filesystem::path> touched; // folders cleared of stale temporaries
    // The room its unlisted files can give a file that does not fit; may be null. The card
    // owns it, so that a lane left behind never reaches into a command that has ended.
    std::shared_ptr<RoomMaker> room;
    std::set<std::size_t> current; // files found current: the card holds the server's copy
    // Why the card's lane could not go on; every file not yet in place fails with it.
    std::string broken;
    // Its lane was left behind (it stopped answering, or could not start): from then on only
    // that lane's thread touches the card, and the command tells of it by leftBehind alone.
    std::atomic<bool> retired{false};
    std::string leftBehind; // set before retired
    bool kept = false;      // a stop's copies were put in place and recorded by its lane
    // After a stop: the files whose new copy had arrived whole, and how many are in place.
    std::set<std::size_t> arrived;
    std::size_t keptUpdated = 0;
};

class FanOut : public std::enable_shared_from_this<FanOut> {
public:
    // TransferBuffer is cut into this many parts.
    static constexpr std::size_t kParts = 16;
    // A card whose writes make no progress this long while the others wait is left behind.
    static constexpr std::chrono::seconds kStalled{15};
    // How long a stop waits for the cards to put their complete copies in place.
    static constexpr std::chrono::seconds kStopDeadline{2};
    // How often a wait looks again and asks the host whether to keep on.
    static constexpr std::chrono::milliseconds kKeepAliveEvery{50};

    // Starts a thread per card, one after the other; a card whose thread cannot start is left
    // behind with its reason and the others run. finish runs on a card's thread after its last
    // file, unless the command was stopped. A lane left behind keeps the fan-out and its card
    // alive until its thread ends.
    static std::shared_ptr<FanOut> Start(std::vector<std::shared_ptr<SetCard>> cards,
                                         std::function<void(SetCard&)> finish);
    FanOut(std::vector<std::shared_ptr<SetCard>> cards, std::function<void(SetCard&)> finish);
    ~FanOut();
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    // Downloads job's file once for every card whose task is Write, trying a break that
    // cannot be continued anew as often as retries allows. A conditional request is sent only
    // when every such card recorded the same validators; a card whose record matches what
    // the server sent is left as it is. asked, when given, is the file's request already
    // under way (RequestScheduler::Take), asked with SharedAsk(job) after AwaitChecks;
    // otherwise one is opened. A copy whose check has not ended is never taken as current.
    // False when the host asked to stop.
    // early, when given and read, stands for the first read of the first try.
    struct EarlyPart;
    bool Send(DownloadClient& client, UpdateHost& host, FileJob job, int retries,
              RequestHandle asked = nullptr, EarlyPart* early = nullptr);
    // The first part of a file's request asked ahead, read while the lanes still take the
    // file before it, so that the download and the cards' writes overlap from file to file.
    struct EarlyPart {
        RequestHandle request; // empty when nothing was read
        std::size_t part = 0;
        ReadResult first;
        // Not read: the server was not asked yet, and reading would ask it before the cards
        // took the last file. request is then asked as it is, to be used in its turn.
        bool unread = false;
    };
    // Reads asked's first part into a free part of the buffer (taking asked) when the server
    // was asked for it already; nothing when the host asked to stop first.
    void ReadEarly(DownloadClient& client, UpdateHost& host, RequestHandle asked, EarlyPart& early);
    // Each card's lane looks at its own tasks of jobs at once: its path on the card and, unless
    // targetOnly, what its copy and record say (the copy is read and hashed there); a card
    // left behind keeps its task as it was. False when the host asked to stop.
    bool Prepare(UpdateHost& host, std::vector<FileJob*> jobs, bool targetOnly);
    // Each card's check of its copy of job's file, once it ended: a copy that is not as
    // recorded is asked for whole. ChecksEnded only looks (whether none is left pending);
    // AwaitChecks waits for them, and a card whose check reads nothing for kStalled is left
    // behind. False when the host asked to stop.
    static bool ChecksEnded(FileJob& job);
    bool AwaitChecks(UpdateHost& host, FileJob& job);
    // Sends once more each file that some card found no room for beside its old copy, to those
    // cards alone, as Send does: each card holds it on the computer and puts it beside the old
    // copy or in its place. False when the host asked to stop.
    bool SecondTries(DownloadClient& client, UpdateHost& host, int retries);
    // Prepare in two steps: PostPrepare hands the jobs to the lanes and returns at once, so
    // that the command can read meanwhile; TakePrepared waits for the lanes and takes their
    // judgement into the jobs (which must stay where they are until then).
    struct Prepared {
        std::uint64_t seq = 0;
        std::vector<FileJob*> jobs;
        std::shared_ptr<std::vector<FileJob>> copies;
    };
    Prepared PostPrepare(std::vector<FileJob*> jobs, bool targetOnly);
    bool TakePrepared(UpdateHost& host, const Prepared& prepared);
    // Waits until every card's thread has taken what it was sent, so that the next file is
    // asked for only after each card said how it took the last one, as one card would; false
    // when the host asked to stop.
    bool CatchUp(UpdateHost& host);
    // A card found gone or failing is sent nothing more: its task fails without a request.
    void DropLostCards(FileJob& job) const;
    // Waits for every card's thread to write and finish what it was sent.
    void End();
    // Ends the threads: each card puts in place the copies that had arrived whole and keeps
    // their records; the file still arriving is dropped. A card that has not done so by
    // kStopDeadline is left behind.
    void Stop();

private:
    struct Message {
        enum class Kind { Start, Data, Done, Failed, Again, Finish, Stop, Prepare };
        Kind kind = Kind::Start;
        std::shared_ptr<const FileJob> job;         // Start
        std::size_t part = 0;                       // Data
        std::size_t count = 0;                      // Data
        std::string reason;                         // Failed
        Validators got;                             // Done
        std::shared_ptr<std::vector<FileJob>> jobs; // Prepare: each lane changes its own tasks
        bool targetOnly = false;                    // Prepare

        static Message Of(Kind kind) {
            Message message;
            message.kind = kind;
            return message;
        }
        static Message StartOf(std::shared_ptr<const FileJob> job) {
            Message message;
            message.job = std::move(job);
            return message;
        }
        static Message DataOf(std::size_t part, std::size_t count) {
            Message message = Of(Kind::Data);
            message.part = part;
            message.count = count;
            return message;
        }
    };

    // Returns the message's place in the log; a Start says how many cards take its file.
    std::uint64_t Post(Message message, int wanting = 0);
    // Some card still takes the file being sent.
    bool Wanted();
    // Waits until a part is free to be read into; nullptr when the host asked to stop.
    std::uint8_t* FreePart(UpdateHost& host, std::size_t& part);
    // With mutex_ held: waits until every live lane has taken the log up to place() (asked
    // again after each wake), asking the host to keep alive meanwhile; false when it asked to
    // stop.
    bool LanesReach(UpdateHost& host, std::unique_lock<std::mutex>& lock,
                    const std::function<std::uint64_t()>& place);
    // One try; again: the file has to begin anew (never on the last try).
    // asked is used on the first try only.
    bool Stream(DownloadClient& client, UpdateHost& host, const FileJob& job, const Validators& ask,
                RequestHandle& asked, EarlyPart* early, bool last, bool& again);
    void Lane(std::size_t reader);
    // With mutex_ held: every live lane that is behind and made no progress for kStalled is
    // left behind.
    void RetireStalled();
    void Retire(std::size_t lane, const char* reason);
    bool Live(std::size_t lane) const { return !retired_[lane]; }
    // Waits until every lane ended or was left behind, or until deadline; with mutex_ held.
    void AwaitLanes(std::unique_lock<std::mutex>& lock,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
    void JoinLanes();

    std::vector<std::shared_ptr<SetCard>> cards_;
    std::function<void(SetCard&)> finish_;
    std::size_t partSize_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> log_;
    std::uint64_t first_ = 0;            // sequence number of log_.front()
    std::vector<std::uint64_t> cursors_; // the next message each card reads
    // The Data message each part was last sent in, plus one; 0 when never used.
    std::vector<std::uint64_t> partUse_;
    std::size_t nextPart_ = 0;
    std::uint64_t currentStart_ = 0; // the Start message of the file being sent
    int wanting_ = 0;                // how many cards still take it
    bool ended_ = false;
    std::vector<std::thread> threads_;
    // Per lane: when it last made progress, its progress then (its batch's, and the bytes its
    // thread moved), its thread, whether it was left behind and whether its thread ended.
    std::vector<std::chrono::steady_clock::time_point> stamps_;
    std::vector<std::uint64_t> progressSeen_;
    std::vector<pid_t> threadIds_; // 0 until its thread runs
    std::vector<char> retired_;
    std::vector<char> laneEnded_;
};

} // namespace rq7
