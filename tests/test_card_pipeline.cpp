// The whole pipeline through the console driver: many manuals arrive while the card still
// flushes, reads back and renames the earlier ones, a large database among them, and files
// fail in the middle. On a slow card (a FAT image through a FUSE daemon that serves one
// request at a time, so every flush and read-back waits for it) and on a plain folder, the
// message lists the failures in the list's order and every card file is whole, old or new.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card/card_file_writer.h"
#include "card_fixture.h"
#include "cli_process.h"
#include "fat_card.h"
#include "test_http_server.h"

namespace {

namespace fs = std::filesystem;
using rq7::testing::Bytes;
using rq7::testing::FatCard;
using rq7::testing::Files;
using rq7::testing::kSerial;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::TestHttpServer;

struct Manual {
    std::string card;
    std::string before;
    std::string fresh;
    int status = 200; // another status serves no copy: the card keeps its old file
};

// count manuals, the second and the fourth fifth of them failing on the server, and a large
// database after the first half.
struct Pipeline {
    std::vector<Manual> manuals;
    std::string message;
};

Pipeline Manuals(std::size_t count, std::size_t bigSize) {
    const std::size_t notFound = count * 2 / 5;
    const std::size_t serverError = count * 4 / 5;
    Pipeline pipeline;
    std::vector<Manual>& manuals = pipeline.manuals;
    for (std::size_t i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%03zu", i);
        const std::string name = "Instructions/m" + std::string(number) + ".pdf";
        Manual manual{name, "old " + name, Bytes(3000 + i * 97, static_cast<unsigned>(i + 1))};
        manual.status = i == notFound ? 404 : i == serverError ? 500 : 200;
        manuals.push_back(manual);
        if (i == count / 2) {
            manuals.push_back({"DB/rq7.db", "old database", Bytes(bigSize, 7)});
        }
    }
    pipeline.message = "Not everything was updated !\n" + manuals[notFound].card +
                       ": not found on the server SERVER (HTTP 404)\n" +
                       manuals[serverError + 1].card +
                       ": the server SERVER answered with an error (HTTP 500)\n";
    return pipeline;
}

// Runs the manuals update onto root; checks what it said and what the card holds.
// label: a FAT volume label that fusefat lists as a file.
void UpdateAndCheck(const fs::path& root, std::size_t count, std::size_t bigSize,
                    const std::string& label = {}) {
    const Pipeline pipeline = Manuals(count, bigSize);
    const std::vector<Manual>& manuals = pipeline.manuals;
    rq7::testing::WriteFile(root / "serial.yv5", kSerial);
    TestHttpServer server;
    std::string list;
    for (const Manual& manual : manuals) {
        rq7::testing::WriteFile(root / manual.card, manual.before);
        server.Set("DATA/" + manual.card, Route{manual.status, manual.fresh});
        list += manual.card + "\r\n";
    }
    server.Serve("DATA/FILELIST.TXT", list);

    const rq7::testing::Ended ended = rq7::testing::Reap(
        rq7::testing::Spawn(RQ7_CLI, {"manuals", root.string(), "--server", server.BaseUrl(),
                                      "--stall-timeout", "30"}));
    EXPECT_EQ(ended.exitCode, 1) << ended.err;
    // SERVER in the message stands for the address the command was given.
    std::string message = pipeline.message;
    for (auto at = message.find("SERVER"); at != std::string::npos; at = message.find("SERVER")) {
        message.replace(at, 6, server.BaseUrl());
    }
    EXPECT_EQ(ended.out, message);

    Files expected = {{"serial.yv5", kSerial}};
    for (const Manual& manual : manuals) {
        expected[manual.card] = manual.status == 200 ? manual.fresh : manual.before;
    }
    Files now = rq7::testing::SnapshotOf(root);
    now.erase(label);
    EXPECT_EQ(rq7::testing::Differences(expected, now), "");
}

TEST(CardPipeline, FailuresInTheMiddleKeepTheirPlaceOnAFolder) {
    TempCard holder(nullptr);
    // More manuals than a group holds; the database larger than two parts, so that it is read
    // back in parts while it arrives.
    UpdateAndCheck(holder.Root() / "card", 150, 3 * rq7::CardFileWriter::kReadBackPart + 12345);
}

TEST(CardPipeline, FailuresInTheMiddleKeepTheirPlaceOnASlowCard) {
    if (const std::string why = FatCard::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    FatCard card(16 * 1024);
    if (!card.Mounted()) {
        GTEST_SKIP() << card.Problem();
    }
    // Few files a folder: fusefat loses entries of a folder that grows past a few dozen of
    // them, whatever writes it.
    UpdateAndCheck(card.Point(), 10, 3 << 20, "RQ7");
    ASSERT_TRUE(card.Unmount());
    const FatCard::ToolRun check = card.Check();
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

} // namespace
