// Card paths: entries resolve to paths on the card, and no write or delete is let through a
// folder that is missing or a link that leads off the card.
#include "card/card_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "list/file_list.h"

namespace rq7 {
namespace {

namespace fs = std::filesystem;

// Tests how a list entry becomes a path on the card and whether that path may be written or
// emptied. Entries first go through CardForm and ResolveCardRelative, as text alone;
// CheckCardTarget and CheckCardFolder then judge the result against real folders and links. The
// CardTree fixture gives each of those tests a fresh temporary card with a folder beside it, so a
// climb or a link off the card has somewhere real to land.
struct ResolveCase {
    std::string entry;
    std::optional<std::string> relative;
};

TEST(CardPaths, EntriesResolveOntoTheCard) {
    // A ".." takes back the part before it and is dropped when none is left: in
    // "Instructions/../../x" the first cancels Instructions, the second has nothing to cancel, and
    // x remains. An entry with no part left gives nullopt, while "..." is an ordinary name.
    const std::vector<ResolveCase> cases = {
        {"Instructions/a.pdf", "Instructions/a.pdf"},
        {"../../x", "x"},
        {"/x", "x"},
        {"..\\..\\x", "x"},
        {"Instructions/../../x", "x"},
        {"Instructions/Sub/../a.pdf", "Instructions/a.pdf"},
        {"./a/./b", "a/b"},
        {"a//b", "a/b"},
        {"Instructions/", "Instructions"},
        {"...", "..."},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"/", std::nullopt},
        {"Instructions/..", std::nullopt},
    };
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(ResolveCardRelative(CardForm(c.entry)), c.relative) << c.entry;
        // Resolving is the same whether or not the card form was taken first.
        EXPECT_EQ(ResolveCardRelative(c.entry), c.relative) << c.entry;
    }
}

TEST(CardPaths, CardPathJoinsRootAndName) {
    EXPECT_EQ(CardPath("/media/anna/RQ7CARD", "Instructions/Manual A.pdf"),
              fs::path("/media/anna/RQ7CARD/Instructions/Manual A.pdf"));
    EXPECT_EQ(CardPath("/media/anna/RQ7CARD", "serial.yv5"),
              fs::path("/media/anna/RQ7CARD/serial.yv5"));
}

// A card folder with Instructions/ and DB/ and a sibling folder outside it.
class CardTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rq7-card-paths-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real path
        // afterwards. base_ is set only once that succeeded; otherwise it stays empty and TearDown
        // has nothing to remove.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        root_ = base_ / "card";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "Instructions");
        fs::create_directories(root_ / "DB");
        fs::create_directories(outside_);
        std::ofstream(root_ / "c.txt") << "c";
        std::ofstream(outside_ / "secret.txt") << "s";
    }
    void TearDown() override {
        std::error_code ignored;
        // remove_all deletes links without following them, so links made by a test do no harm
        // here, and the error_code form keeps a failed cleanup from throwing.
        fs::remove_all(base_, ignored);
    }

    // outside_ lies next to root_ under base_, so a single ".." too many from the card reaches an
    // existing folder.
    fs::path base_;
    fs::path root_;
    fs::path outside_;
};

TEST_F(CardTree, ExistingFolderAcceptsTheFile) {
    const CardPathCheck check = CheckCardTarget(root_, "Instructions/a.pdf");
    EXPECT_EQ(check.status, CardPathStatus::Ok);
    EXPECT_EQ(check.folder, root_ / "Instructions");
    EXPECT_EQ(check.fileName, "a.pdf");
    EXPECT_EQ(check.Target(), root_ / "Instructions" / "a.pdf");
    // A name without a folder part has the card's root as its folder, and a file already there is
    // no obstacle.
    EXPECT_EQ(CheckCardTarget(root_, "c.txt").status, CardPathStatus::Ok);
}

TEST_F(CardTree, ClimbingEntriesEndOnTheCard) {
    for (const char* entry : {"../../x", "/x", "..\\..\\x", "Instructions/../../x"}) {
        const std::optional<std::string> relative = ResolveCardRelative(CardForm(entry));
        ASSERT_TRUE(relative) << entry;
        const CardPathCheck check = CheckCardTarget(root_, *relative);
        EXPECT_EQ(check.status, CardPathStatus::Ok) << entry;
        EXPECT_EQ(check.Target(), root_ / "x") << entry;
    }
    // Handed an unresolved path, the check resolves it again instead of climbing.
    EXPECT_EQ(CheckCardTarget(root_, "../outside/secret.txt").Target(),
              root_ / "outside" / "secret.txt");
    // The leading ".." is dropped, which leaves outside/secret.txt below the card, where no such
    // folder exists. Target() is still filled in, so callers must look at the status first.
    EXPECT_EQ(CheckCardTarget(root_, "../outside/secret.txt").status,
              CardPathStatus::FolderMissing);
}

TEST_F(CardTree, ANulByteCannotHideAClimb) {
    // The system sees "..\0" as "..": the checks must judge the same name.
    const std::string climb("..\0", 3);
    EXPECT_EQ(CheckCardFolder(root_, climb), CardPathStatus::Ok);
    EXPECT_EQ(CheckCardTarget(root_, climb + "/x").folder, root_);
    // Read up to its first NUL this is "DB/..", which cancels out to the root. Either a refusal or
    // the root as folder is accepted; what must not come back is Ok with another folder.
    const CardPathCheck deep = CheckCardTarget(root_, "DB/" + climb + "/" + climb + "/outside/x");
    EXPECT_TRUE(deep.status != CardPathStatus::Ok || deep.folder == root_) << deep.folder;
    // The y after the NUL does not count, or the result would be y instead of nothing.
    EXPECT_EQ(ResolveCardRelative("x/" + climb + "/y"), std::optional<std::string>())
        << "x/.. is nothing";
}

TEST_F(CardTree, MissingFolderIsReported) {
    EXPECT_EQ(CheckCardTarget(root_, "Manuals/a.pdf").status, CardPathStatus::FolderMissing);
    // Instructions exists but Sub does not: every folder on the way must be there already.
    EXPECT_EQ(CheckCardTarget(root_, "Instructions/Sub/a.pdf").status,
              CardPathStatus::FolderMissing);
    // A file where a folder should be is no folder either.
    EXPECT_EQ(CheckCardTarget(root_, "c.txt/a.pdf").status, CardPathStatus::FolderMissing);
    EXPECT_EQ(CheckCardFolder(root_ / "nocard", ""), CardPathStatus::FolderMissing);
}

TEST_F(CardTree, LinkLeadingOffTheCardIsRefused) {
    fs::create_directory_symlink(outside_, root_ / "Out");
    // A relative link starts from the folder that holds it, so Up leads from Instructions past the
    // card to base_. The folder outside does exist there, so the refusal cannot come from a
    // missing folder.
    fs::create_directory_symlink("../..", root_ / "Instructions" / "Up");
    EXPECT_EQ(CheckCardTarget(root_, "Out/secret.txt").status, CardPathStatus::LeavesCard);
    EXPECT_EQ(CheckCardTarget(root_, "Instructions/Up/outside/x").status,
              CardPathStatus::LeavesCard);
    EXPECT_EQ(CheckCardFolder(root_, "Out"), CardPathStatus::LeavesCard);
}

TEST_F(CardTree, CardFolderThatIsALinkOffTheCardIsNotEmptied) {
    // fs::remove takes only an empty folder, which DB is in this fixture; it must go before a link
    // can have its name.
    fs::remove(root_ / "DB");
    fs::create_directory_symlink(outside_, root_ / "DB");
    EXPECT_EQ(CheckCardFolder(root_, "DB"), CardPathStatus::LeavesCard);
    EXPECT_EQ(CheckCardFolder(root_, "Instructions"), CardPathStatus::Ok);
    EXPECT_EQ(CheckCardFolder(root_, ""), CardPathStatus::Ok);
}

TEST_F(CardTree, LinksThatStayOnTheCardAreFollowed) {
    fs::create_directory_symlink("Instructions", root_ / "Manuals");
    EXPECT_EQ(CheckCardTarget(root_, "Manuals/a.pdf").status, CardPathStatus::Ok);
    // A card reached through a link of its own is still the card.
    fs::create_directory_symlink(root_, base_ / "mounted");
    EXPECT_EQ(CheckCardTarget(base_ / "mounted", "Instructions/a.pdf").status, CardPathStatus::Ok);
    // Two links are crossed here, one to the card and one inside it. The path ends in
    // root_/Instructions, which lies on the card only if the card's own link is resolved too.
    EXPECT_EQ(CheckCardTarget(base_ / "mounted", "Manuals/a.pdf").status, CardPathStatus::Ok);
}

TEST_F(CardTree, DanglingLinkCountsAsMissingFolder) {
    // A link can be made without its target existing; as this one leads nowhere, it counts as
    // missing and not as leaving the card.
    fs::create_directory_symlink("Nowhere", root_ / "Gone");
    EXPECT_EQ(CheckCardTarget(root_, "Gone/a.pdf").status, CardPathStatus::FolderMissing);
}

TEST_F(CardTree, NameOfAFolderIsNotWritten) {
    EXPECT_EQ(CheckCardTarget(root_, "Instructions").status, CardPathStatus::IsFolder);
    // An empty name means the card's root, which is fine as a folder to check but not as a file to
    // write.
    EXPECT_EQ(CheckCardTarget(root_, "").status, CardPathStatus::IsFolder);
}

TEST_F(CardTree, FinalLinkMayBeReplaced) {
    // Written by rename, which replaces the link itself and leaves its target alone.
    fs::create_symlink(outside_ / "secret.txt", root_ / "Instructions" / "a.pdf");
    // Even a link to a folder passes as the last part, unlike the real folder in
    // NameOfAFolderIsNotWritten, so that part must be judged without following it.
    fs::create_directory_symlink(outside_, root_ / "Instructions" / "b.pdf");
    EXPECT_EQ(CheckCardTarget(root_, "Instructions/a.pdf").status, CardPathStatus::Ok);
    EXPECT_EQ(CheckCardTarget(root_, "Instructions/b.pdf").status, CardPathStatus::Ok);
}

} // namespace
} // namespace rq7
