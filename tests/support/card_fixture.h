// A card in a temporary folder: a root with a serial file, removed with the fixture.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace rq7::testing {

class TempCard {
public:
    // serial: the content of serial.yv5; nullptr for a folder without one.
    explicit TempCard(
        const char* serial = "1111111122222222444444448888888800000000000000000000000000000001");
    ~TempCard();
    TempCard(const TempCard&) = delete;
    TempCard& operator=(const TempCard&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    void Write(const std::string& relative, const std::string& content) const;
    std::string Read(const std::string& relative) const; // throws if missing
    bool Exists(const std::string& relative) const;
    // Every file below the root (relative path -> content), for before/after comparisons.
    std::map<std::string, std::string> Snapshot() const;

private:
    std::filesystem::path root_;
};

// Every plain file below root (relative path -> content); temporaries of the tool left out
// unless asked for.
enum class Temporaries { Included, LeftOut };
std::map<std::string, std::string> SnapshotOf(const std::filesystem::path& root,
                                              Temporaries temporaries = Temporaries::Included);

// Deterministic bytes of the given size, different per seed.
std::string Bytes(std::size_t size, unsigned seed = 1);

} // namespace rq7::testing
