// Entries as paths on the card: whatever a list entry says, the path it resolves to has no
// empty, "." or ".." segment, and no check lets a write or a delete leave the card.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "card/card_paths.h"
#include "fuzz_check.h"
#include "list/file_list.h"

namespace {

namespace fs = std::filesystem;
using rq7::CardPathStatus;

// One card for the whole run, read only by the checks:
//   base/card      the root, with Instructions/Sub, DB, files, and links that stay or leave
//   base/outside   a folder beside it that no write may reach
struct Card {
    fs::path base;
    fs::path root;
    fs::path realRoot;

    Card() {
        std::string pattern = (fs::temp_directory_path() / "rq7-fuzz-card-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        base = pattern;
        root = base / "card";
        const fs::path outside = base / "outside";
        fs::create_directories(root / "Instructions" / "Sub");
        fs::create_directories(root / "DB");
        fs::create_directories(outside / "Instructions");
        std::ofstream(root / "Instructions" / "a.pdf") << "a";
        std::ofstream(root / "DB" / "file.db") << "d";
        std::ofstream(outside / "secret.txt") << "s";
        // Off the card: absolute, relative, two levels down, and through a link on the card.
        fs::create_directory_symlink(outside, root / "out");
        fs::create_directory_symlink("../outside", root / "up");
        fs::create_directory_symlink("../../../outside", root / "Instructions" / "Sub" / "away");
        fs::create_directory_symlink("../out", root / "DB" / "via");
        fs::create_directory_symlink("..", root / "parent"); // base itself
        // On the card: a sibling, the root itself, and a climb that lands on the card.
        fs::create_directory_symlink("DB", root / "in");
        fs::create_directory_symlink(".", root / "self");
        fs::create_directory_symlink("../../DB", root / "Instructions" / "Sub" / "db");
        // Neither: dangling, a loop, and a link to a file.
        fs::create_symlink("missing", root / "dangling");
        fs::create_symlink("loop", root / "loop");
        fs::create_symlink("file.db", root / "DB" / "filelink");
        realRoot = fs::canonical(root);
    }
    ~Card() {
        std::error_code ignored;
        fs::remove_all(base, ignored); // does not follow the links
    }
};

Card& TheCard() {
    static Card card;
    return card;
}

bool StartsWith(const fs::path& path, const fs::path& prefix) {
    const auto [p, q] = std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end());
    (void)q;
    return p == prefix.end();
}

// Where a write into folder would really land must be the card or below it.
void CheckOnCard(const fs::path& folder) {
    const Card& card = TheCard();
    std::error_code error;
    const fs::path real = fs::canonical(folder, error);
    FUZZ_CHECK(!error); // a folder found usable exists
    FUZZ_CHECK(fs::is_directory(real));
    FUZZ_CHECK(StartsWith(fs::weakly_canonical(folder), card.realRoot));
    FUZZ_CHECK(StartsWith(real, card.realRoot));
}

void CheckRelative(const std::string& relative) {
    FUZZ_CHECK(!relative.empty());
    FUZZ_CHECK(relative.front() != '/');
    FUZZ_CHECK(relative.find('\\') == std::string::npos);
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, stop - start);
        FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
        if (stop == relative.size()) {
            break;
        }
        start = stop + 1;
    }
    // Resolving again changes nothing.
    FUZZ_CHECK(rq7::ResolveCardRelative(relative) == relative);
}

void CheckTarget(const rq7::CardPathCheck& check) {
    const Card& card = TheCard();
    if (check.status != CardPathStatus::Ok) {
        return;
    }
    FUZZ_CHECK(!check.fileName.empty() && check.fileName != "." && check.fileName != "..");
    FUZZ_CHECK(check.fileName.find('/') == std::string::npos);
    const fs::path target = check.Target().lexically_normal();
    FUZZ_CHECK(StartsWith(target, card.root) && target != card.root);
    CheckOnCard(check.folder);
    std::error_code error;
    FUZZ_CHECK(!fs::is_directory(fs::symlink_status(check.Target(), error)));
}

bool SameCheck(const rq7::CardPathCheck& a, const rq7::CardPathCheck& b) {
    return a.status == b.status && a.folder == b.folder && a.fileName == b.fileName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Card& card = TheCard();

    // The input as a list entry: its text ends at the first CR, LF or NUL, as in the list.
    const auto* end = std::find_if(data, data + size,
                                   [](std::uint8_t b) { return b == '\r' || b == '\n' || b == 0; });
    const std::string raw(data, end);
    const std::string shown = rq7::CardForm(rq7::ListTextToUtf8(raw));

    const std::optional<std::string> relative = rq7::ResolveCardRelative(shown);
    FUZZ_CHECK(relative == rq7::ResolveCardRelative(rq7::ListTextToUtf8(raw)));

    // Handed the entry unresolved, the checks resolve it themselves.
    const rq7::CardPathCheck direct = rq7::CheckCardTarget(card.root, shown);
    CheckTarget(direct);
    if (rq7::CheckCardFolder(card.root, shown) == CardPathStatus::Ok) {
        CheckOnCard(card.root / relative.value_or(""));
    }

    if (!relative) {
        FUZZ_CHECK(direct.status == CardPathStatus::IsFolder); // the card's root itself
        return 0;
    }
    CheckRelative(*relative);

    const rq7::CardPathCheck check = rq7::CheckCardTarget(card.root, *relative);
    FUZZ_CHECK(SameCheck(check, direct));
    CheckTarget(check);

    // The target's folder passes exactly when the folder check on its own lets it pass.
    const std::size_t slash = relative->rfind('/');
    const std::string folder = slash == std::string::npos ? "" : relative->substr(0, slash);
    const CardPathStatus folderStatus = rq7::CheckCardFolder(card.root, folder);
    FUZZ_CHECK((folderStatus == CardPathStatus::Ok) ==
               (check.status == CardPathStatus::Ok || check.status == CardPathStatus::IsFolder));
    FUZZ_CHECK(check.folder == card.root / folder || (folder.empty() && check.folder == card.root));
    return 0;
}
