#include "update_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "card/content_hash.h"

namespace rq7 {

namespace {

constexpr const char* kHeader = "rq7-update records 2 ";
constexpr const char* kTrailer = "end ";
constexpr std::size_t kHashChunk = 256 * 1024;
constexpr std::size_t kDirectAlign = 4096; // the largest logical block of a card
// Far more than the records of a list of the largest size; a larger file is not ours.
constexpr std::uint64_t kMaxRecordBytes = 16ull << 20;

// What Save writes at a time.
constexpr std::size_t kSavePart = 64 * 1024;

// Field values may hold anything a server sends; the record's separators are escaped.
void AppendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
}

std::optional<std::string> Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        char* end = nullptr;
        const std::string code = text.substr(i + 1, 2);
        const long value = std::strtol(code.c_str(), &end, 16);
        if (end != code.c_str() + 2) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

std::filesystem::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

// The volume the card root lies on, as lasting as the system can name it: the file system's
// UUID where udev lists it, otherwise the file system's id, otherwise its device number.
std::string VolumeIdentity(const std::filesystem::path& root) {
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        return {};
    }
    const std::string sysfs = "/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                              std::to_string(minor(info.st_dev));
    std::error_code error;
    const std::string device = std::filesystem::canonical(sysfs, error).filename().string();
    if (!error && !device.empty()) {
        // Stepped with an error code: the range form throws when a step fails.
        for (std::filesystem::directory_iterator link("/dev/disk/by-uuid", error);
             !error && link != std::filesystem::directory_iterator(); link.increment(error)) {
            std::error_code linkError;
            if (std::filesystem::canonical(link->path(), linkError).filename() == device &&
                !linkError) {
                return "uuid:" + link->path().filename().string();
            }
        }
    }
    struct statfs fs {};
    if (::statfs(root.c_str(), &fs) == 0) {
        int words[2] = {};
        static_assert(sizeof words == sizeof fs.f_fsid);
        std::memcpy(words, &fs.f_fsid, sizeof words);
        if (words[0] != 0 || words[1] != 0) {
            return "fsid:" + std::to_string(words[0]) + ":" + std::to_string(words[1]);
        }
    }
    return "dev:" + std::to_string(info.st_dev);
}

// A record file's text, handed to take a part at a time (a list's records run to megabytes,
// and the command need not hold them whole): opened without blocking (a FIFO there must not
// hang the command), read only when it is a regular file of at most kMaxRecordBytes. False
// when it could not be read whole or grew past its size while it was read.
template <typename Take> bool ReadRecordFile(const std::filesystem::path& file, Take&& take) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              static_cast<std::uint64_t>(info.st_size) <= kMaxRecordBytes;
    const std::uint64_t size = ok ? static_cast<std::uint64_t>(info.st_size) : 0;
    std::uint64_t filled = 0;
    std::vector<char> chunk(ok ? kSavePart : 0);
    while (ok) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n >= 0;
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::uint64_t>(n);
        ok = filled <= size && take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return ok;
}

// Taken while a record file is read again and replaced. Without it (a home folder that
// takes no locks) the last card to save wins, as when clones could not share a record.
class RecordsLock {
public:
    explicit RecordsLock(const std::filesystem::path& folder)
        : fd_(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~RecordsLock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

private:
    int fd_;
};

} // namespace

std::optional<std::uint64_t> ContentHashOf(const std::filesystem::path& cardFile,
                                           const std::function<bool()>& keepOn) {
    // Read past the page cache where the card's file system allows it: what is hashed is then
    // what the card holds, and no cached page is dropped and filled again for it. Elsewhere
    // the file's cached pages are dropped first.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(cardFile.c_str(), kFlags | O_DIRECT);
    bool direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) {
        fd = ::open(cardFile.c_str(), kFlags);
    }
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto buffered = [&] {
        direct = false;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        return ::fcntl(fd, F_SETFL, kFlags) == 0;
    };
    if (!direct) {
        buffered();
    }
    // Kept between files: a second run hashes every card file, and a fresh buffer each time
    // would be mapped and faulted in again for each. Aligned as direct reads need.
    thread_local const std::unique_ptr<std::uint8_t, decltype(&std::free)> chunk(
        static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, kHashChunk)), &std::free);
    ContentHash hash;
    bool ok = chunk != nullptr;
    std::uint64_t offset = 0;
    while (ok) {
        const ssize_t n = ::read(fd, chunk.get(), kHashChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EINVAL && direct) {
            // The file system refuses direct reads after all: from the start, through the cache.
            ok = buffered() && ::lseek(fd, 0, SEEK_SET) == 0;
            hash = ContentHash();
            offset = 0;
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        hash.Add(chunk.get(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        if (keepOn && !keepOn()) {
            ok = false;
            break;
        }
        if (direct && static_cast<std::size_t>(n) < kHashChunk) {
            // The end, unless the file grew: a direct read from an unaligned place may be
            // refused, so what follows is read through the cache.
            struct stat now {};
            if (::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) == offset) {
                break;
            }
            ok = buffered();
        }
    }
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return hash.Value();
}

Validators AskIfChanged(const std::optional<RecordedFile>& record,
                        const std::optional<CardFileState>& onCard) {
    if (!record || !onCard || record->validators.Empty() || !(record->state == *onCard)) {
        return {};
    }
    Validators ask = record->validators;
    if (ask.etag.empty()) {
        // A date names no version (a server answers If-Modified-Since with 304 for a file
        // rolled back to an older one): the date and the length must be exactly the same.
        ask.length = static_cast<std::int64_t>(record->state.size);
    }
    return ask;
}

Validators AskIfChanged(const std::optional<RecordedFile>& record,
                        const std::filesystem::path& cardFile) {
    Validators ask = AskIfChanged(record, StateOf(cardFile));
    if (ask.Empty()) {
        return ask;
    }
    const std::optional<std::uint64_t> hash = ContentHashOf(cardFile);
    if (!hash || *hash != record->hash) {
        return {};
    }
    return ask;
}

bool IsCurrent(const Validators& asked, DownloadFailure failure) {
    return !asked.Empty() && failure == DownloadFailure::NotModified;
}

std::optional<CardFileState> StateOf(const std::filesystem::path& cardFile) {
    struct stat info {};
    if (::lstat(cardFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return CardFileState{static_cast<std::uint64_t>(info.st_size),
                         static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                             info.st_mtim.tv_nsec};
}

std::filesystem::path RecordsFolder() {
    std::filesystem::path state = FromEnvironment("XDG_STATE_HOME");
    if (state.empty()) {
        const std::filesystem::path home = FromEnvironment("HOME");
        if (home.empty()) {
            return {};
        }
        state = home / ".local" / "state";
    }
    return state / "rq7-update";
}

UpdateRecords::UpdateRecords(const std::string& serial, const std::filesystem::path& root)
    : root_(root) {
    key_ = HexOf(HashOfText(serial + '\0' + VolumeIdentity(root)));
    const std::filesystem::path folder = RecordsFolder();
    if (folder.empty()) {
        return;
    }
    file_ = folder / (key_ + ".records");
    Load();
}

void UpdateRecords::Load() {
    const auto dropCopies = [this] {
        for (auto file = files_.begin(); file != files_.end();) {
            file->second.copies.clear();
            file = file->second.seen ? std::next(file) : files_.erase(file);
        }
    };
    dropCopies();
    // The trailer, the last line, holds a hash of everything before it: a cut or altered
    // record is not used. The text is parsed a line at a time as it is read, the trailer's
    // length held back until the end shows which bytes are the trailer.
    const std::size_t trailerSize = std::strlen(kTrailer) + 16 + 1;
    bool header = false;
    bool ok = true;
    ContentHash hash;
    std::string carry;      // bytes read but not yet parsed, the held back ones at its end
    std::size_t hashed = 0; // how many of carry's bytes are hashed
    // One line of the body without its LF; false when it is not a record's.
    const auto parse = [&](std::string_view line) {
        if (!header) {
            header = true;
            return line == kHeader + key_; // or another card's record under this name
        }
        // A file's copies are lines of the same name, newest first. (A reader that kept one
        // line per name took the last, an older copy: it could only download a file again.)
        const std::vector<std::string> fields = Fields(std::string(line));
        if (fields.size() != 6) {
            return false;
        }
        const auto name = Unescaped(fields[0]);
        const auto etag = Unescaped(fields[1]);
        const auto lastModified = Unescaped(fields[2]);
        char* sizeEnd = nullptr;
        char* timeEnd = nullptr;
        const unsigned long long size = std::strtoull(fields[3].c_str(), &sizeEnd, 10);
        const long long modified = std::strtoll(fields[4].c_str(), &timeEnd, 10);
        char* hashEnd = nullptr;
        const unsigned long long copyHash = std::strtoull(fields[5].c_str(), &hashEnd, 16);
        if (!name || !etag || !lastModified || fields[3].empty() || *sizeEnd != '\0' ||
            fields[4].empty() || *timeEnd != '\0' || fields[5].size() != 16 || *hashEnd != '\0') {
            return false;
        }
        Copies& copies = files_[*name].copies;
        if (copies.size() < kCopiesPerFile) {
            copies.push_back(RecordedFile{{*etag, *lastModified}, {size, modified}, copyHash});
        }
        return true;
    };
    // Hashes and parses what lies before the held back bytes; at the end, the last line too.
    const auto consume = [&](bool end) {
        const std::size_t body = carry.size() - trailerSize;
        hash.Add(reinterpret_cast<const std::uint8_t*>(carry.data()) + hashed, body - hashed);
        hashed = body;
        std::size_t next = 0;
        for (;;) {
            const std::size_t lf = carry.find('\n', next);
            if (lf >= body) {
                if (end && next < body) {
                    ok = ok && parse(std::string_view(carry).substr(next, body - next));
                    next = body;
                }
                break;
            }
            ok = ok && parse(std::string_view(carry).substr(next, lf - next));
            next = lf + 1;
        }
        carry.erase(0, next);
        hashed -= next;
    };
    const bool read = ReadRecordFile(file_, [&](std::string_view part) {
        carry += part;
        if (carry.size() > trailerSize) {
            consume(false);
        }
        return ok;
    });
    if (!read || !ok || carry.size() < trailerSize) {
        dropCopies();
        return;
    }
    consume(true);
    if (!ok || !header || carry != kTrailer + HexOf(hash.Value()) + "\n") {
        dropCopies();
    }
}

void UpdateRecords::Apply(Files& files, const Change& change) {
    const auto found = files.find(change.name);
    if (change.kind != Change::Kind::Add) {
        if (found == files.end()) {
            return;
        }
        std::erase_if(found->second.copies, [&](const RecordedFile& copy) {
            return change.kind == Change::Kind::DropName ||
                   (copy.state == change.copy.state && copy.hash == change.copy.hash);
        });
        if (found->second.copies.empty() && !found->second.seen) {
            files.erase(found);
        }
        return;
    }
    Copies& copies = files[change.name].copies;
    const Validators& got = change.copy.validators;
    std::erase_if(copies, [&](const RecordedFile& copy) {
        return copy.state == change.copy.state ||
               (change.replaced && copy.state == *change.replaced) ||
               copy.validators.etag != got.etag || copy.validators.lastModified != got.lastModified;
    });
    copies.insert(copies.begin(), change.copy);
    if (copies.size() > kCopiesPerFile) {
        copies.resize(kCopiesPerFile); // the oldest go: cards not seen since they were written
    }
}

void UpdateRecords::Record(Change change) {
    // Only logged: Save applies the log onto the file as it is then. Applied here as well,
    // the picture would hold every new copy of a long list a second time.
    changes_.push_back(std::move(change));
}

std::optional<RecordedFile> UpdateRecords::Find(const std::string& cardName) const {
    const auto found = files_.find(cardName);
    if (found == files_.end() || found->second.copies.empty()) {
        return std::nullopt;
    }
    const Copies& copies = found->second.copies;
    if (const std::optional<CardFileState> onCard = StateOf(root_ / cardName)) {
        for (const RecordedFile& copy : copies) {
            if (copy.state == *onCard) {
                const std::lock_guard lock(mutex_);
                found->second.seen = copy.state;
                return copy;
            }
        }
    }
    return copies.front();
}

void UpdateRecords::Remember(const std::string& cardName, const Validators& validators,
                             const std::filesystem::path& cardFile, std::uint64_t hash) {
    const std::optional<CardFileState> state = StateOf(cardFile);
    if (validators.Empty() || !state) {
        Forget(cardName);
        return;
    }
    std::optional<CardFileState> replaced;
    if (const auto found = files_.find(cardName); found != files_.end()) {
        const std::lock_guard lock(mutex_);
        replaced = std::exchange(found->second.seen, std::nullopt);
    }
    Record({Change::Kind::Add, cardName, RecordedFile{validators, *state, hash}, replaced});
}

void UpdateRecords::Forget(const std::string& cardName) {
    Record({Change::Kind::DropName, cardName, {}, std::nullopt});
}

void UpdateRecords::ForgetAll() {
    const std::lock_guard lock(mutex_);
    for (auto& [name, file] : files_) {
        if (!file.seen) {
            continue;
        }
        for (const RecordedFile& copy : file.copies) {
            if (copy.state == *file.seen) {
                Record({Change::Kind::Drop, name, copy, std::nullopt});
            }
        }
        file.seen.reset();
    }
}

bool UpdateRecords::Save() {
    if (file_.empty()) {
        return false;
    }
    const std::filesystem::path folder = file_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Clones of this card, written at the same time (other lanes, another window), save into
    // the same file: under the lock, this run's changes go onto what they saved.
    const RecordsLock lock(folder);
    std::string pattern = (folder / (key_ + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return false; // the changes stay for a later Save
    }
    // The picture is rebuilt from the file and this run's changes, in place of the one held,
    // and each change leaves the log as it is applied: a long list's records are held once.
    Load();
    for (; !changes_.empty(); changes_.pop_front()) {
        Apply(files_, changes_.front());
    }
    const Files& files = files_;
    // Written and hashed a part at a time: the records of a long list are megabytes of text,
    // which need not all be in memory at once.
    bool ok = true;
    ContentHash hash;
    std::string part;
    const auto write = [&](bool last) {
        if (!last && part.size() < kSavePart) {
            return;
        }
        hash.Add(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
        if (last) {
            part += kTrailer + HexOf(hash.Value()) + "\n";
        }
        for (std::size_t done = 0; ok && done < part.size();) {
            const ssize_t n = ::write(fd, part.data() + done, part.size() - done);
            ok = n > 0 || (n < 0 && errno == EINTR);
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        part.clear();
    };
    part.reserve(kSavePart + 1024);
    part += kHeader + key_ + "\n";
    for (const auto& [name, entry] : files) {
        for (const RecordedFile& file : entry.copies) {
            AppendEscaped(part, name);
            part += '\t';
            AppendEscaped(part, file.validators.etag);
            part += '\t';
            AppendEscaped(part, file.validators.lastModified);
            part += '\t' + std::to_string(file.state.size) + '\t' +
                    std::to_string(file.state.modifiedNs) + '\t' + HexOf(file.hash) + '\n';
            write(false);
        }
    }
    write(true);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // Renamed over the old record only when complete: a crash leaves the old one or the new.
    if (!ok || ::rename(pattern.c_str(), file_.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return false;
    }
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace rq7
