// A command run as the window runs it, against the in-process server: a card in a temporary
// folder chosen as the target drive, a host that records what was shown, and settings with
// short pauses so that retries cost no time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "card_fixture.h"
#include "card_mount.h"
#include "recording_host.h"
#include "rq7_update.h"
#include "test_http_server.h"

namespace rq7::testing {

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        rq7::TargetDrive = card.Root().string();
        settings.baseUrl = server.BaseUrl();
        // Seconds: a loaded machine's pause between two parts is no stall.
        settings.stallTimeout = 5000ms;
        settings.retryPause = 10ms;
    }

    // A tmpfs card of sizeKiB with a serial file, mounted in the card folder and chosen as the
    // target drive instead; nullptr when it could not be mounted. Only root can mount it:
    // tests check CardMount::Possible() first.
    std::unique_ptr<CardMount> MountCard(unsigned sizeKiB, const char* serial = kSerial) {
        auto mount = std::make_unique<CardMount>(card.Root() / "mnt", sizeKiB, serial);
        if (!mount->Mounted()) {
            return nullptr;
        }
        rq7::TargetDrive = mount->Point().string();
        return mount;
    }

    TestHttpServer server;
    TempCard card;
    RecordingHost host;
    rq7::ClientSettings settings;
};

} // namespace rq7::testing
