#include "file_list.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "transfer_buffers.h"
#include "utf8.h"

namespace rq7 {

namespace {

constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
// Bodies this short are taken as holding no entries, whatever they contain.
constexpr std::size_t kMinimumListBody = 10;

// Windows-1252 0x80..0x9F; the five bytes the code page leaves undefined keep their own
// value as code point, as Windows' own conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Length of the valid UTF-8 sequence starting at s[i], 0 when none starts there.
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF; // range of the second byte, narrowed against overlong forms,
                              // surrogates and code points above U+10FFFF
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() - i < length) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Characters RFC 3986 allows in a path segment besides "%" escapes, plus the separator.
bool IsPathByte(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

} // namespace

bool IsValidUtf8(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = Utf8SequenceLength(bytes, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string ListTextToUtf8(const std::string& bytes) {
    if (IsValidUtf8(bytes)) {
        return bytes;
    }
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b >= 0x80 && b <= 0x9F) {
            AppendUtf8(out, kCp1252High[b - 0x80]);
        } else {
            AppendUtf8(out, b); // ASCII and 0xA0..0xFF are the same code points as Latin-1
        }
    }
    return out;
}

FetchResult FileList::FetchFileList(DownloadClient& client, const std::string& baseUrl) {
    const FetchResult result =
        FetchToBuffer(client, baseUrl + "DATA/FILELIST.TXT", ListBuffer.data(), ListBuffer.size());
    // A list cut at the buffer's end would lose its last entries without a trace.
    if (result.ok && !result.truncated) {
        Load(ListBuffer.data(), result.count);
    } else {
        Load(nullptr, 0);
    }
    return result;
}

void FileList::Load(const std::uint8_t* data, std::size_t n) {
    data_ = data;
    size_ = data == nullptr ? 0 : n;
    cursor_ = 0;
    entryCount_ = 0;
    if (size_ <= kMinimumListBody) {
        return;
    }
    const auto lfs = std::count(data_, data_ + size_, kLf);
    entryCount_ = static_cast<std::int32_t>(
        std::min<std::ptrdiff_t>(lfs, std::numeric_limits<std::int32_t>::max()));
    if (size_ >= 3 && data_[0] == 0xEF && data_[1] == 0xBB && data_[2] == 0xBF) {
        cursor_ = 3;
    }
}

ListEntry FileList::NextEntry() {
    ListEntry entry;
    if (cursor_ >= size_) {
        return entry; // no line left: only when called more often than EntryCount()
    }
    const std::uint8_t* const begin = data_ + cursor_;
    const std::uint8_t* const end = data_ + size_;
    const std::uint8_t* const lf = std::find(begin, end, kLf);
    const std::uint8_t* const lineEnd = lf == end ? end : lf + 1;
    cursor_ = static_cast<std::size_t>(lineEnd - data_);

    // The text stops at the first CR (or NUL, which ended a name where lists were written).
    const std::uint8_t* const textEnd =
        std::find_if(begin, lf, [](std::uint8_t b) { return b == kCr || b == 0; });
    std::string text(begin, textEnd);

    if (static_cast<std::size_t>(lineEnd - begin) > kEntryBufferSize) {
        entry.kind = ListEntry::Kind::TooLong;
        std::size_t keep = std::min(text.size(), kEntryBufferSize - 1);
        if (keep < text.size() && IsValidUtf8(text)) {
            // Cut at a character boundary so the name stays readable as UTF-8.
            while (keep > 0 && (static_cast<std::uint8_t>(text[keep]) & 0xC0) == 0x80) {
                --keep;
            }
        }
        text.resize(keep);
    } else {
        entry.kind = text.empty() ? ListEntry::Kind::Empty : ListEntry::Kind::Entry;
    }
    entry.name = ListTextToUtf8(text);
    entry.raw = std::move(text);
    return entry;
}

std::string FileList::UnendedLine() const {
    if (entryCount_ == 0) {
        return {};
    }
    const std::uint8_t* const end = data_ + size_;
    // There is an LF: the entries are counted by them.
    const std::uint8_t* const begin =
        std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(data_), kLf).base();
    return std::string(begin,
                       std::find_if(begin, end, [](std::uint8_t b) { return b == kCr || b == 0; }));
}

std::string CardForm(const std::string& name) {
    std::string form = name;
    std::replace(form.begin(), form.end(), '\\', '/');
    return form;
}

std::string UrlForm(const std::string& raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size() * 3);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const bool escapeStart =
            c == '%' && i + 2 < raw.size() && IsHexDigit(raw[i + 1]) && IsHexDigit(raw[i + 2]);
        if (IsPathByte(c) || escapeStart) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace rq7
