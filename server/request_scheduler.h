// The files of a command in flight together: a command queues the requests of its files in
// list order and takes them back in that order, one at a time; meanwhile the client keeps up
// to TransferSettings::connections of them under way, so that no file waits a round trip for
// its first byte. A body that arrives before its file is taken waits in its request. A file
// whose HEAD shows it changed is asked for whole as soon as a place is free, ahead of the
// files after it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "download_client.h"

namespace rq7 {

class RequestScheduler {
public:
    explicit RequestScheduler(DownloadClient& client);
    ~RequestScheduler();
    RequestScheduler(const RequestScheduler&) = delete;
    RequestScheduler& operator=(const RequestScheduler&) = delete;

    // The next file of the list; returns its place, which Take names.
    std::size_t Queue(std::string url, Validators ifChanged = {});
    // What the file queued at place is asked with: what it was queued with, or nothing once
    // a HEAD found the file changed and it is asked for whole. Only before place is taken.
    const Validators& AskedWith(std::size_t place) const {
        return entries_.at(place - dropped_).ifChanged;
    }
    // The request of the file queued at place, under way or already answered; read it as any
    // other. Files queued before it and not taken are given up. Each place is taken once.
    RequestHandle Take(std::size_t place);
    // Gives up every request not taken yet (a command that stops).
    void Clear();
    // Asked before each refill, while any file is read, for the files whose turn to be
    // queued came meanwhile; it may call Queue.
    void SetFeed(std::function<void()> feed) { feed_ = std::move(feed); }
    // A command that only tells whether files changed (a status) takes a HEAD's Changed as
    // its answer: such a file is then not asked for whole ahead of its turn.
    void AskChangedWhole(bool ask) { askChangedWhole_ = ask; }

private:
    void Refill();

    struct Entry {
        std::string url;
        Validators ifChanged;
        RequestHandle request;
    };
    std::size_t Size() const { return dropped_ + entries_.size(); }
    Entry& At(std::size_t place) { return entries_[place - dropped_]; }

    DownloadClient& client_;
    std::function<void()> feed_;
    bool askChangedWhole_ = true;
    // From the first place not yet taken or given up on (a deque: the places before are
    // dropped as the list is read, and it grows without being copied).
    std::deque<Entry> entries_;
    std::size_t dropped_ = 0; // places dropped from the front
    std::size_t next_ = 0;    // first entry without a request
    std::size_t taken_ = 0;   // entries before this one are taken or given up
};

} // namespace rq7
