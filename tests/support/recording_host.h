// An UpdateHost that records what a command showed, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "rq7_update.h"

namespace rq7 {

inline void PrintTo(CommandResult result, std::ostream* os) {
    static const char* const names[] = {"Done", "Incomplete", "CardCheckFailed", "CardBusy",
                                        "Stopped"};
    *os << names[static_cast<int>(result)];
}

} // namespace rq7

namespace rq7::testing {

class RecordingHost : public UpdateHost {
public:
    void ShowMessage(const std::string& text) override {
        events.push_back("message " + text);
        messages.push_back(text);
    }
    void SetProgressRange(std::int32_t max) override {
        events.push_back("range " + std::to_string(max));
    }
    void SetProgressPos(std::int32_t pos) override {
        events.push_back("pos " + std::to_string(pos));
        positions.push_back(pos);
    }
    void RefreshAndPump() override { events.push_back("refresh"); }
    bool KeepAlive() override { return keepAlive ? keepAlive() : true; }
    void ShowStopped(const std::string& text) override { stopped.push_back(text); }
    void TransferProgress(const std::string& cardName, std::uint64_t bytes,
                          std::int64_t /*total*/) override {
        lastBytes[cardName] = bytes;
    }
    void FileStarted(std::size_t index, std::size_t count, std::int32_t next) override {
        started.push_back(std::to_string(index) + " of " + std::to_string(count) + ", then " +
                          std::to_string(next));
    }

    // Events without the refreshes, for comparisons that only care about what was shown.
    std::vector<std::string> Shown() const {
        std::vector<std::string> shown;
        for (const std::string& event : events) {
            if (event != "refresh") {
                shown.push_back(event);
            }
        }
        return shown;
    }

    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::vector<std::int32_t> positions;
    std::vector<std::string> stopped; // the accounts of stopped commands
    std::vector<std::string> started; // "i of n, then next" for each FileStarted
    std::function<bool()> keepAlive;
    std::map<std::string, std::uint64_t> lastBytes; // each file's bytes as last reported
};

} // namespace rq7::testing
