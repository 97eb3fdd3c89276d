// The order in which a card's files were written, watched through inotify.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rq7::testing {

// The card files in the order their bytes were written, each run of writes to one file
// counted once. The tool writes a temporary and renames it; the rename tells whose it was.
class WriteOrder {
public:
    explicit WriteOrder(const std::vector<std::filesystem::path>& folders) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::filesystem::path& folder : folders) {
            const int watch =
                ::inotify_add_watch(fd_, folder.c_str(), IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO);
            folders_[watch] = folder.filename().string();
        }
    }
    ~WriteOrder() { ::close(fd_); }
    WriteOrder(const WriteOrder&) = delete;
    WriteOrder& operator=(const WriteOrder&) = delete;

    std::vector<std::string> Files() {
        std::vector<std::string> written; // temporaries' names, in the order written
        std::map<std::uint32_t, std::string> movedFrom;
        std::map<std::string, std::string> finalOf;
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got = 0;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = folders_[event->wd] + "/" + event->name;
                if ((event->mask & IN_MODIFY) != 0 && (written.empty() || written.back() != name)) {
                    written.push_back(name);
                } else if ((event->mask & IN_MOVED_FROM) != 0) {
                    movedFrom[event->cookie] = name;
                } else if ((event->mask & IN_MOVED_TO) != 0) {
                    finalOf[movedFrom[event->cookie]] = name;
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
        std::vector<std::string> files;
        for (const std::string& name : written) {
            files.push_back(finalOf.count(name) != 0 ? finalOf[name] : name);
        }
        return files;
    }

private:
    int fd_ = -1;
    std::map<int, std::string> folders_;
};

} // namespace rq7::testing
