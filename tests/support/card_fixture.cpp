#include "card_fixture.h"

#include "card_file_writer.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace rq7::testing {

namespace fs = std::filesystem;

TempCard::TempCard(const char* serial) {
    std::string pattern = (fs::temp_directory_path() / "rq7-card-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    if (serial != nullptr) {
        Write("serial.yv5", serial);
    }
}

TempCard::~TempCard() {
    std::error_code error;
    // A test may have taken write permission away; give it back so the folder can go.
    for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root_, error);
}

void TempCard::Write(const std::string& relative, const std::string& content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string TempCard::Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    if (!in) {
        throw std::runtime_error("missing " + relative);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool TempCard::Exists(const std::string& relative) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(root_ / relative, error));
}

std::map<std::string, std::string> TempCard::Snapshot() const {
    return SnapshotOf(root_);
}

std::map<std::string, std::string> SnapshotOf(const fs::path& root, Temporaries temporaries) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error) ||
            (temporaries == Temporaries::LeftOut &&
             rq7::IsTemporaryName(it->path().filename().string()))) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        files[fs::relative(it->path(), root).string()] = content.str();
    }
    return files;
}

std::string Bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

} // namespace rq7::testing
