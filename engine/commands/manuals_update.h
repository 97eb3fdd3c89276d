// The card files that the server's list no longer names: they go only after every listed
// file is in place, so that a failed or stopped update never leaves the card with less than
// it had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "card_download.h"
#include "download_client.h"
#include "list/file_list.h"
#include "listed_keys.h"
#include "rq7_update.h"

namespace rq7 {

class UpdateReport;

inline constexpr const char* kListName = "FILELIST.TXT";
inline constexpr const char* kCardFolders[] = {"Instructions", "DB"};

// The server's list as fetched, its entries read out.
struct ListFetch {
    FetchResult fetched;
    std::int32_t count = 0;
    std::vector<ListEntry> entries; // each name left empty where it is its raw bytes
    std::string problem;            // why the list must not be used; empty when it may
    std::string unended;            // a last line without line end, as listed; empty when none
};
ListFetch FetchManualsList(UpdateHost& host, DownloadClient& client, const std::string& base);

// What the command does with each entry of the list. The entries' names are held in one block
// of text, each form once where it is the same as the one before it (raw, shown, relative):
// as strings of their own, a long list's names cost an allocation and a copy each.
class ListPlan {
public:
    struct Text {
        std::size_t at = 0;
        std::size_t size = 0;
    };
    struct Entry {
        bool listed = false;      // false: an empty line, nothing to do
        Text raw;                 // the entry's own bytes as listed, the server's path
        Text shown;               // the name the user is told
        Text relative;            // resolved card path; empty when the entry is not fetched
        std::string_view problem; // why it is refused without a request (a text that lasts);
                                  // empty when it is fetched
    };

    std::size_t Size() const { return entries_.size(); }
    const Entry& operator[](std::size_t index) const { return entries_[index]; }
    // The text, valid as long as the plan.
    std::string_view View(Text text) const {
        return std::string_view(text_).substr(text.at, text.size);
    }

private:
    friend ListPlan PlanEntries(const std::vector<ListEntry>& entries, ListedKeys& listedKeys);
    // form as Text: same when it reads the same, otherwise a new one.
    Text Keep(std::string_view form, Text same);

    std::string text_;
    std::vector<Entry> entries_;
};
// Every entry judged before anything on a card changes; listedKeys gets the CardNameKey of
// each entry that is fetched, sealed.
ListPlan PlanEntries(const std::vector<ListEntry>& entries, ListedKeys& listedKeys);
// A last line without line end is no entry, but it may have been meant as one (a list cut or
// saved without its last line end): the card file it names is kept from removal as unlisted
// (its key goes into listedKeys), and the reason returned makes the run not done. Empty when
// the list's last line is ended.
std::string KeepUnendedLine(const ListFetch& list, ListedKeys& listedKeys);
// Why a listed file cannot be written at check on the card.
std::string TargetProblem(const CardGuard& card, const CardPathCheck& check,
                          const std::string& relative);

class UnlistedFiles {
public:
    // keepKeys: CardNameKey of each listed card path ("Instructions/a.pdf"); held, not copied
    // (a long list's keys are megabytes, and several cards share them), so it must outlive
    // this.
    UnlistedFiles(std::filesystem::path root, const ListedKeys& keepKeys);

    // Removes the plain files directly inside root/folder whose path is not listed.
    // Sub-folders and their files stay; links are removed, never followed. Every file that
    // cannot be removed, and a folder that cannot be read, goes into report under firstOrder
    // onwards. Returns how many files went. Each folder is emptied once per command.
    std::size_t Remove(const std::string& folder, UpdateReport& report, std::size_t firstOrder);
    // Remove for each of kCardFolders, and for none when one of them leads off the card: a run
    // that cannot empty every folder is incomplete, and an incomplete run keeps them all.
    void RemoveAll(UpdateReport& report, std::size_t firstOrder);

    // What removing the unlisted files of kCardFolders would give back, and their removal for
    // a listed file that does not fit, as RoomMaker says; each file removed is noted in report.
    std::uint64_t Room();
    bool MakeRoom(std::uint64_t needed, const std::string& forFile, UpdateReport& report);

    struct Unlisted {
        std::string folder;
        std::string name;
        std::uint64_t gives; // bytes its removal gives back
    };
    // The unlisted files of kCardFolders as they are now, removing none.
    std::vector<Unlisted> Find() const;

private:
    std::filesystem::path root_;
    const ListedKeys& keepKeys_;
    std::set<std::string> done_;
};

// A card's unlisted files as the room its downloads may take.
class UnlistedRoom : public RoomMaker {
public:
    UnlistedRoom(UnlistedFiles& files, UpdateReport& report) : files_(files), report_(report) {}
    std::uint64_t Available() override { return files_.Room(); }
    bool Make(std::uint64_t needed, const std::string& forFile) override {
        return files_.MakeRoom(needed, forFile, report_);
    }

private:
    UnlistedFiles& files_;
    UpdateReport& report_;
};

// A card's unlisted files with the room they give, owned together.
class CardUnlisted : public RoomMaker {
public:
    // The keys are shared, not copied: a lane left behind may still look at them.
    CardUnlisted(std::filesystem::path root, std::shared_ptr<const ListedKeys> keepKeys,
                 UpdateReport& report)
        : keys_(std::move(keepKeys)), files(std::move(root), *keys_), room_(files, report) {}
    std::uint64_t Available() override { return room_.Available(); }
    bool Make(std::uint64_t needed, const std::string& forFile) override {
        return room_.Make(needed, forFile);
    }

private:
    std::shared_ptr<const ListedKeys> keys_;

public:
    UnlistedFiles files;

private:
    UnlistedRoom room_;
};

} // namespace rq7
