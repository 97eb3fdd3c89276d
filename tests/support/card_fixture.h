// Cards for tests: a card in a temporary folder, and what tests read and compare on a card.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rq7::testing {

// A device's serial file: its folder on the server is UUU/FFFFFFFF00000001/.
inline constexpr const char* kSerial =
    "1111111122222222444444448888888800000000000000000000000000000001";

// Card files by relative path, with their content.
using Files = std::map<std::string, std::string>;

// A card root with a serial file in a temporary folder, removed with the fixture.
class TempCard {
public:
    // serial: the content of serial.yv5; nullptr for a folder without one.
    explicit TempCard(const char* serial = kSerial);
    ~TempCard();
    TempCard(const TempCard&) = delete;
    TempCard& operator=(const TempCard&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    void Write(const std::string& relative, const std::string& content) const;
    std::string Read(const std::string& relative) const; // throws if missing
    bool Exists(const std::string& relative) const;
    // Every file below the root, for before/after comparisons.
    Files Snapshot() const;

private:
    std::filesystem::path root_;
};

// Every plain file below root; temporaries of the tool left out unless asked for.
enum class Temporaries { Included, LeftOut };
Files SnapshotOf(const std::filesystem::path& root,
                 Temporaries temporaries = Temporaries::Included);
// The tool's temporaries below root, relative to it.
std::vector<std::string> TemporariesBelow(const std::filesystem::path& root);
// Waits until at least count of the tool's temporaries are below root, for a test that must
// act while a copy is on its way; false when the guard (which only keeps a broken tool from
// hanging the test) ran out first.
bool TemporariesAppear(const std::filesystem::path& root, std::size_t count = 1,
                       std::chrono::milliseconds guard = std::chrono::seconds(60));
// Which files are missing, differ or are unexpected, without dumping megabytes of content
// into a failure message; empty when the two are equal.
std::string Differences(const Files& expected, const Files& actual);

// A whole file; throws when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Writes a whole file, making its folders; throws when it cannot be written.
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Flips one byte of a file in place, as a card that does not keep what it was given does.
void FlipByte(const std::filesystem::path& path, std::uintmax_t offset);
// The device a path lies on; 0 when it cannot be looked at.
dev_t DeviceOf(const std::filesystem::path& path);

// Deterministic bytes of the given size, different per seed.
std::string Bytes(std::size_t size, unsigned seed = 1);
inline const std::uint8_t* DataOf(const std::string& bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}
// A FILELIST.TXT that names entry (a line without its CR LF) again and again, until it is
// larger than the list buffer.
std::string BigList(const std::string& entry);

} // namespace rq7::testing
