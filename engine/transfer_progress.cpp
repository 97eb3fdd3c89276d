#include "transfer_progress.h"

#include <cmath>
#include <cstdio>

namespace rq7 {

namespace {

// The speed is the run's over this long: short enough to follow a line that slows, long
// enough that one burst does not make the time left jump.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kRateMinimum = std::chrono::milliseconds(500);

} // namespace

void TransferMeter::FileStarted(std::size_t index, std::size_t count) {
    index_ = index;
    count_ = count;
}

void TransferMeter::Progress(const std::string& file, std::uint64_t bytes, std::int64_t total,
                             Clock::time_point now) {
    if (file != file_) {
        runBefore_ += bytes_; // the file before has what it got
        file_ = file;
        bytes_ = 0;
    }
    // A try begun anew starts the file's bytes over; the run counts what it received.
    if (bytes < bytes_) {
        runBefore_ += bytes_;
    }
    bytes_ = bytes;
    total_ = total;
    // A sample each tenth of a second is enough for the speed, and keeps the samples few.
    if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100)) {
        samples_.emplace_back(now, runBefore_ + bytes_);
    }
    while (samples_.size() > 2 && now - samples_[1].first > kRateWindow) {
        samples_.pop_front();
    }
}

double TransferMeter::BytesPerSecond() const {
    if (samples_.size() < 2) {
        return -1;
    }
    const auto span = samples_.back().first - samples_.front().first;
    if (span < kRateMinimum) {
        return -1;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

std::string TransferMeter::Text() const {
    if (file_.empty()) {
        return {};
    }
    std::string text = file_ + ": " + SizeText(bytes_);
    if (total_ >= 0) {
        text += " of " + SizeText(static_cast<std::uint64_t>(total_));
    }
    if (count_ > 1) {
        text += ", file " + std::to_string(index_) + " of " + std::to_string(count_);
    }
    if (runBefore_ > 0) {
        text += ", " + SizeText(runBefore_ + bytes_) + " in all";
    }
    if (const std::string rate = RateText(); !rate.empty()) {
        text += ", " + rate;
    }
    return text;
}

std::string TransferMeter::RateText() const {
    const double rate = BytesPerSecond();
    if (rate < 0) {
        return {};
    }
    std::string text = SizeText(static_cast<std::uint64_t>(rate)) + "/s";
    if (total_ >= 0 && rate > 0 && static_cast<std::uint64_t>(total_) >= bytes_) {
        const double left = static_cast<double>(static_cast<std::uint64_t>(total_) - bytes_);
        text += ", " +
                DurationText(std::chrono::seconds(static_cast<long long>(std::ceil(left / rate)))) +
                " left";
    }
    return text;
}

std::string SizeText(std::uint64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", value / (1024.0 * 1024 * 1024));
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1024.0 * 1024));
    } else if (bytes >= 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", value / 1024.0);
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::string DurationText(std::chrono::seconds left) {
    const long long seconds = left.count() < 0 ? 0 : left.count();
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    }
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}

} // namespace rq7
