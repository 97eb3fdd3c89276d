// The console driver's UpdateHost: messages on stdout, exactly as the window shows them, one
// text line per line; a progress bar on stderr when stderr is a terminal, and, when verbose,
// what the network layer said about each failed download.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "rq7_update.h"
#include "transfer_progress.h"

namespace rq7 {

class TerminalHost : public UpdateHost {
public:
    TerminalHost(std::FILE* out, std::FILE* progress, bool drawProgress, bool verbose = false);
    ~TerminalHost() override;

    void ShowMessage(const std::string& text) override;
    bool ListsEveryFailure() const override { return true; }
    void SetProgressRange(std::int32_t max) override;
    void SetProgressPos(std::int32_t pos) override;
    void RefreshAndPump() override {}
    bool KeepAlive() override;
    void FileStarted(std::size_t index, std::size_t count, std::int32_t next) override;
    void TransferProgress(const std::string& cardName, std::uint64_t bytes,
                          std::int64_t total) override;
    void FailureDetail(const std::string& cardName, const std::string& detail) override;
    void ShowStopped(const std::string& text) override;
    bool StoppedShown() const { return stoppedShown_; }
    // The last command's whole account, or its stop's, for the log.
    const std::string& Account() const { return account_; }

    // Set from a signal handler: the running command stops at its next wait.
    static void RequestStop();
    static bool StopRequested();

private:
    void Draw(bool force);
    void ClearLine();

    std::FILE* out_;
    std::FILE* progress_;
    bool draw_;
    bool verbose_;
    bool lineShown_ = false;
    bool stoppedShown_ = false;
    std::int32_t max_ = 100;
    std::int32_t pos_ = 0;
    std::int32_t next_ = 0;     // where the file under way takes the bar
    std::size_t fileIndex_ = 0; // from 1; 0 before the first file
    std::size_t fileCount_ = 0;
    std::string file_;
    std::uint64_t bytes_ = 0;
    std::int64_t total_ = -1;
    std::chrono::steady_clock::time_point lastDraw_{};
    TransferMeter meter_;
    std::string account_;
};

} // namespace rq7
