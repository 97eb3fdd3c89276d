// Small tmpfs mounts that stand in for a full or write-protected card. Only root can make
// them; tests skip with a reason otherwise.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "card_fixture.h"

namespace rq7::testing {

class CardMount {
public:
    // Mounts a tmpfs of sizeKiB at mountPoint (created when missing); with a serial, the
    // mount gets that serial file and is a card the commands accept.
    CardMount(const std::filesystem::path& mountPoint, unsigned sizeKiB,
              const char* serial = nullptr)
        : point_(mountPoint) {
        std::filesystem::create_directories(point_);
        const std::string options = "size=" + std::to_string(sizeKiB) + "k";
        mounted_ = ::mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (mounted_ && serial != nullptr) {
            Write("serial.yv5", serial);
        }
    }
    ~CardMount() {
        if (mounted_) {
            ::umount2(point_.c_str(), MNT_DETACH);
        }
    }
    CardMount(const CardMount&) = delete;
    CardMount& operator=(const CardMount&) = delete;

    static bool Possible() { return ::geteuid() == 0; }
    bool Mounted() const { return mounted_; }
    bool MakeReadOnly() {
        return ::mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    const std::filesystem::path& Point() const { return point_; }
    void Write(const std::string& relative, const std::string& content) const {
        WriteFile(point_ / relative, content);
    }
    std::string Read(const std::string& relative) const { return ReadFile(point_ / relative); }

private:
    std::filesystem::path point_;
    bool mounted_ = false;
};

} // namespace rq7::testing
