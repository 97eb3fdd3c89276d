#include "terminal_host.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace rq7 {

namespace {

volatile std::sig_atomic_t g_stop = 0;

constexpr int kBarWidth = 30;

// Columns of the terminal the progress goes to; 0 when unknown.
std::size_t Columns(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

// Cuts text to at most columns characters (UTF-8 sequences kept whole); 0 keeps all.
std::string Fitted(const std::string& text, std::size_t columns) {
    if (columns == 0) {
        return text;
    }
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++shown > columns) {
            return text.substr(0, i);
        }
    }
    return text;
}

} // namespace

TerminalHost::TerminalHost(std::FILE* out, std::FILE* progress, bool drawProgress, bool verbose)
    : out_(out), progress_(progress), draw_(drawProgress), verbose_(verbose) {}

TerminalHost::~TerminalHost() {
    ClearLine();
}

void TerminalHost::RequestStop() {
    g_stop = 1;
}

bool TerminalHost::StopRequested() {
    return g_stop != 0;
}

void TerminalHost::ShowMessage(const std::string& text) {
    ClearLine();
    account_ = text; // the whole account: this host lists every failure
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void TerminalHost::SetProgressRange(std::int32_t max) {
    max_ = max;
    Draw(true);
}

void TerminalHost::SetProgressPos(std::int32_t pos) {
    pos_ = pos;
    next_ = pos;
    file_.clear();
    bytes_ = 0;
    total_ = -1;
    Draw(true);
}

bool TerminalHost::KeepAlive() {
    return !StopRequested();
}

void TerminalHost::FileStarted(std::size_t index, std::size_t count, std::int32_t next) {
    fileIndex_ = index;
    fileCount_ = count;
    next_ = next;
    meter_.FileStarted(index, count);
    Draw(true);
}

void TerminalHost::TransferProgress(const std::string& cardName, std::uint64_t bytes,
                                    std::int64_t total) {
    file_ = cardName;
    bytes_ = bytes;
    total_ = total;
    meter_.Progress(cardName, bytes, total);
    Draw(false);
}

void TerminalHost::FailureDetail(const std::string& cardName, const std::string& detail) {
    if (!verbose_) {
        return;
    }
    ClearLine();
    // On stderr, so that stdout stays exactly what the window would show; marked as curl's,
    // since its words ("Failure writing output to destination") could read as the card's.
    std::fprintf(progress_, "rq7-update: %s: curl: %s\n", cardName.c_str(), detail.c_str());
    std::fflush(progress_);
}

void TerminalHost::ShowStopped(const std::string& text) {
    ClearLine();
    stoppedShown_ = true;
    account_ = text;
    std::fprintf(progress_, "rq7-update: %s\n", text.c_str());
    std::fflush(progress_);
}

void TerminalHost::ClearLine() {
    if (draw_ && lineShown_) {
        std::fputs("\r\033[K", progress_);
        std::fflush(progress_);
        lineShown_ = false;
    }
}

void TerminalHost::Draw(bool force) {
    if (!draw_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    // The bar stands at the file's position and moves towards the next one by its bytes.
    double at = pos_;
    if (next_ > pos_ && total_ > 0) {
        at += (next_ - pos_) *
              std::min(1.0, static_cast<double>(bytes_) / static_cast<double>(total_));
    }
    const int filled =
        max_ > 0 ? static_cast<int>(kBarWidth * std::min(at, double(max_)) / max_) : 0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    std::string line = "[" + bar + "]";
    if (fileIndex_ > 0) {
        line += " file " + std::to_string(fileIndex_) + " of " + std::to_string(fileCount_);
    }
    if (!file_.empty()) {
        line += "  " + file_ + " " + SizeText(bytes_);
        if (total_ >= 0) {
            line += " / " + SizeText(static_cast<std::uint64_t>(total_));
        }
        if (const std::string rate = meter_.RateText(); !rate.empty()) {
            line += "  " + rate;
        }
    }
    // Never wider than the terminal: a line that wraps could not be cleared with one "\r",
    // and the next message would start beside what is left of it. The last column stays
    // free, since some terminals wrap as soon as it is written.
    const std::size_t columns = Columns(progress_);
    line = "\r\033[K" + Fitted(line, columns > 1 ? columns - 1 : 0);
    std::fputs(line.c_str(), progress_);
    std::fflush(progress_);
    lineShown_ = true;
}

} // namespace rq7
