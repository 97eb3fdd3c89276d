/*
 * Builds cards in temporary folders for tests and reads them back as maps from relative path to
 * content. TempCard owns its folder from mkdtemp to remove_all and passes reads and writes on to
 * the free functions, which work on any path. The walks over a tree stop at an iteration error,
 * while ReadFile, WriteFile and FlipByte throw. For a before/after check, two Files maps go to
 * Differences, whose text is empty when they match.
 */
#include "card_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "card/card_file_writer.h"
#include "transfer_buffers.h"

namespace rq7::testing {

namespace fs = std::filesystem;

namespace {

// Gives an empty string both for an empty file and for a stream that did not open, so a caller
// that must tell them apart checks the stream first.
std::string ContentOf(std::istream& in) {
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

TempCard::TempCard(const char* serial) {
    // mkdtemp replaces the six X in place, so pattern holds the real folder name only after the
    // call.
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
    // A destructor must not throw, so the filesystem calls here take an error code and the cleanup
    // goes as far as it can.
    std::error_code error;
    // A test may have taken write permission away; give it back so the folder can go.
    for (auto it = fs::recursive_directory_iterator(root_, error); !error && it != fs::end(it);
         it.increment(error)) {
        // The walk enters a folder on the increment after this step, so the permissions are back
        // before its content is read. is_directory follows links, hence the second test: a link's
        // target may lie outside the card.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
    }
    // The walk does not visit the root itself, and removing its entries needs write permission on
    // it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root_, error);
}

// relative must not start with a slash, since the path join would then drop root_.
void TempCard::Write(const std::string& relative, const std::string& content) const {
    WriteFile(root_ / relative, content);
}

std::string TempCard::Read(const std::string& relative) const {
    return ReadFile(root_ / relative);
}

bool TempCard::Exists(const std::string& relative) const {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return fs::exists(fs::symlink_status(root_ / relative, error));
}

Files TempCard::Snapshot() const {
    return SnapshotOf(root_);
}

Files SnapshotOf(const fs::path& root, Temporaries temporaries) {
    Files files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        // is_regular_file follows links, so links are sorted out separately. Folders are not
        // recorded either: an empty one leaves no trace in a snapshot.
        if (!it->is_regular_file(error) || it->is_symlink(error) ||
            (temporaries == Temporaries::LeftOut &&
             rq7::IsTemporaryName(it->path().filename().string()))) {
            continue;
        }
        // Not ReadFile: a file that goes meanwhile (the tool may be running) is no failure.
        std::ifstream in(it->path(), std::ios::binary);
        files[fs::relative(it->path(), root).string()] = ContentOf(in);
    }
    return files;
}

std::vector<std::string> TemporariesBelow(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
        if (rq7::IsTemporaryName(it->path().filename().string())) {
            found.push_back(fs::relative(it->path(), root).string());
        }
    }
    return found;
}

bool TemporariesAppear(const fs::path& root, std::size_t count, std::chrono::milliseconds guard) {
    const auto giveUp = std::chrono::steady_clock::now() + guard;
    // The tree is looked at before the clock, so temporaries already there count even with a guard
    // of zero.
    while (TemporariesBelow(root).size() < count) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string Differences(const Files& expected, const Files& actual) {
    std::ostringstream text;
    for (const auto& [name, content] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            text << "\n  missing: " << name;
        } else if (found->second != content) {
            text << "\n  differs: " << name << " (" << found->second.size() << " bytes, expected "
                 << content.size() << ")";
        }
    }
    // The first pass cannot see names that only actual has. With a and b expected and b and c
    // found, it reports a as missing and compares b; this pass reports c.
    for (const auto& [name, content] : actual) {
        if (expected.count(name) == 0) {
            text << "\n  unexpected: " << name << " (" << content.size() << " bytes)";
        }
    }
    return text.str();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return ContentOf(in);
}

void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void FlipByte(const fs::path& path, std::uintmax_t offset) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(offset));
    const int byte = file.get();
    // Reading moved the position on by one, and a file stream needs a seek between reading and
    // writing. An offset at or past the end makes get fail, and the stream stays failed until the
    // check below throws.
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 0x01));
    if (!file) {
        throw std::runtime_error("cannot change " + path.string());
    }
}

dev_t DeviceOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string Bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

std::string BigList(const std::string& entry) {
    std::string body;
    // Each round adds entry.size() + 2 bytes, so even an empty entry ends the loop, and the body
    // exceeds the buffer by at most one line.
    while (body.size() <= rq7::kListBufferSize) {
        body += entry + "\r\n";
    }
    return body;
}

} // namespace rq7::testing
