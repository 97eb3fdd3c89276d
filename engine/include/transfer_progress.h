// The numbers a long run shows while it downloads, in the same words in the window and in the
// console: the file, its bytes of its size, the run's bytes, the speed and the time left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace rq7 {

// Follows a command's TransferProgress calls and keeps the run's bytes and its speed.
class TransferMeter {
public:
    using Clock = std::chrono::steady_clock;

    void FileStarted(std::size_t index, std::size_t count);
    // The file's bytes so far (total -1 when unknown), as UpdateHost::TransferProgress gets
    // them, at now.
    void Progress(const std::string& file, std::uint64_t bytes, std::int64_t total,
                  Clock::time_point now = Clock::now());
    void Clear() { *this = TransferMeter(); }

    bool Active() const { return !file_.empty(); }
    // Bytes a second over the last few seconds; negative while too little time has passed.
    double BytesPerSecond() const;
    // "Instructions/a.pdf: 1.2 of 3.4 MiB, file 3 of 12, 15.0 MiB in all, 2.1 MiB/s, 1 s left";
    // empty before the first bytes. The time left is the file's, since no run announces its
    // total ahead.
    std::string Text() const;
    // "2.1 MiB/s, 1 s left" of the file under way; empty while the speed is not yet known.
    std::string RateText() const;

private:
    std::string file_;
    std::uint64_t bytes_ = 0;
    std::int64_t total_ = -1;
    std::uint64_t runBefore_ = 0; // the run's bytes of the files before this one
    std::size_t index_ = 0;
    std::size_t count_ = 0;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_; // the run's bytes
};

// "512 B", "1.5 KiB", "12.3 MiB", "1.2 GiB".
std::string SizeText(std::uint64_t bytes);
// "7 s", "3 min 5 s", "1 h 2 min".
std::string DurationText(std::chrono::seconds left);

} // namespace rq7
