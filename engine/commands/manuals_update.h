// The card files that the server's list no longer names: they go only after every listed
// file is in place, so that a failed or stopped update never leaves the card with less than
// it had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "card/card.h"
#include "download_client.h"
#include "list/file_list.h"
#include "rq7_update.h"

namespace rq7 {

class UpdateReport;

inline constexpr const char* kListName = "FILELIST.TXT";
inline constexpr const char* kCardFolders[] = {"Instructions", "DB"};

// The server's list as fetched, its entries read out.
struct ListFetch {
    FetchResult fetched;
    std::int32_t count = 0;
    std::vector<ListEntry> entries;
    std::string problem; // why the list must not be used; empty when it may
};
ListFetch FetchManualsList(UpdateHost& host, DownloadClient& client, const std::string& base);

// What the command does with one entry of the list.
struct Planned {
    std::string shown;    // the name the user is told
    std::string relative; // resolved card path; empty when the entry is not fetched
    std::string problem;  // why it is refused without a request; empty when it is fetched
};
// Every entry judged before anything on a card changes; listedKeys gets the CardNameKey of
// each entry that is fetched.
std::vector<Planned> PlanEntries(const std::vector<ListEntry>& entries,
                                 std::set<std::string>& listedKeys);
// Why a listed file cannot be written at check on the card.
std::string TargetProblem(const CardGuard& card, const CardPathCheck& check,
                          const std::string& relative);

class UnlistedFiles {
public:
    // keepKeys: CardNameKey of each listed card path ("Instructions/a.pdf").
    UnlistedFiles(std::filesystem::path root, std::set<std::string> keepKeys);

    // Removes the plain files directly inside root/folder whose path is not listed.
    // Sub-folders and their files stay; links are removed, never followed. Every file that
    // cannot be removed, and a folder that cannot be read, goes into report under firstOrder
    // onwards. Returns how many files went. Each folder is emptied once per command.
    std::size_t Remove(const std::string& folder, UpdateReport& report, std::size_t firstOrder);

private:
    std::filesystem::path root_;
    std::set<std::string> keepKeys_;
    std::set<std::string> done_;
};

} // namespace rq7
