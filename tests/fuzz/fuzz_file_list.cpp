// The server's file list: any body loads, every entry is cut from its own line without reading
// past the body, and the card and URL forms of an entry are safe to use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "list/file_list.h"

namespace {

using rq7::ListEntry;

// Strict UTF-8 by decoding: shortest form only, no surrogates, nothing above U+10FFFF.
// Written apart from the engine's checker so that the two can disagree.
bool DecodeUtf8(const std::string& s, std::vector<char32_t>* codePoints) {
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            length = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<std::uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (codePoints != nullptr) {
            codePoints->push_back(cp);
        }
        i += length;
    }
    return true;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
            out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void CheckName(const std::string& raw, const std::string& name) {
    FUZZ_CHECK(name == rq7::ListTextToUtf8(raw));
    std::vector<char32_t> codePoints;
    FUZZ_CHECK(DecodeUtf8(name, &codePoints));
    FUZZ_CHECK(rq7::IsValidUtf8(name));
    if (DecodeUtf8(raw, nullptr)) {
        FUZZ_CHECK(name == raw);
        return;
    }
    // Read as Windows-1252: one character per byte, and a byte from 0x80 up never turns into
    // ASCII, so the conversion cannot make up a "/" or "." that the list did not hold.
    FUZZ_CHECK(codePoints.size() == raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(raw[i]);
        if (b < 0x80 || b >= 0xA0) {
            FUZZ_CHECK(codePoints[i] == b);
        } else {
            FUZZ_CHECK(codePoints[i] >= 0x80);
        }
    }
}

void CheckForms(const std::string& raw, const std::string& name) {
    const std::string card = rq7::CardForm(name);
    FUZZ_CHECK(card.size() == name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        FUZZ_CHECK(card[i] == (name[i] == '\\' ? '/' : name[i]));
    }

    const std::string url = rq7::UrlForm(raw);
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') ||
                           (c != 0 && std::strchr("-._~!$&'()*+,;=:@/%", c) != nullptr);
        FUZZ_CHECK(plain);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2]));
        }
    }
    // The server sees the same bytes the list named, escapes already in the list included.
    FUZZ_CHECK(PercentDecode(url) == PercentDecode(raw));
}

void CheckEntry(const ListEntry& entry) {
    FUZZ_CHECK(entry.raw.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(entry.raw.size() < rq7::kEntryBufferSize);
    if (entry.kind != ListEntry::Kind::TooLong) {
        FUZZ_CHECK((entry.kind == ListEntry::Kind::Empty) == entry.raw.empty());
    }
    CheckName(entry.raw, entry.name);
    CheckForms(entry.raw, entry.name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rq7::FileList list;
    list.Load(nullptr, size);
    FUZZ_CHECK(list.EntryCount() == 0);

    // data is libFuzzer's own copy of exactly size bytes, so any read past it is reported.
    list.Load(data, size);
    const auto lfs = std::count(data, data + size, std::uint8_t{'\n'});
    FUZZ_CHECK(list.EntryCount() == (size <= 10 ? 0 : lfs));

    std::size_t cursor = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        cursor = 3;
    }
    for (std::int32_t i = 0; i < list.EntryCount(); ++i) {
        const ListEntry entry = list.NextEntry();
        CheckEntry(entry);

        // The line as cut by hand: up to its LF, the text ending at the first CR or NUL.
        const auto* lf =
            static_cast<const std::uint8_t*>(std::memchr(data + cursor, '\n', size - cursor));
        FUZZ_CHECK(lf != nullptr);
        const std::size_t lineLength = static_cast<std::size_t>(lf - data) + 1 - cursor;
        const auto* textEnd =
            std::find_if(data + cursor, lf, [](std::uint8_t b) { return b == '\r' || b == 0; });
        const std::string text(data + cursor, textEnd);
        cursor += lineLength;

        if (lineLength > rq7::kEntryBufferSize) {
            FUZZ_CHECK(entry.kind == ListEntry::Kind::TooLong);
            FUZZ_CHECK(text.compare(0, entry.raw.size(), entry.raw) == 0);
            if (text.size() < rq7::kEntryBufferSize) {
                FUZZ_CHECK(entry.raw == text);
            } else if (DecodeUtf8(text, nullptr)) {
                // Cut at a character boundary, at most one character short.
                FUZZ_CHECK(entry.raw.size() + 3 >= rq7::kEntryBufferSize - 1);
                FUZZ_CHECK(DecodeUtf8(entry.raw, nullptr));
            } else {
                FUZZ_CHECK(entry.raw.size() == rq7::kEntryBufferSize - 1);
            }
        } else {
            FUZZ_CHECK(entry.kind ==
                       (text.empty() ? ListEntry::Kind::Empty : ListEntry::Kind::Entry));
            FUZZ_CHECK(entry.raw == text);
        }
    }

    if (size > 10) {
        // Past the last LF only an unterminated tail may be left, read once, then nothing.
        if (cursor < size) {
            list.NextEntry();
        }
        const ListEntry after = list.NextEntry();
        FUZZ_CHECK(after.kind == ListEntry::Kind::Empty && after.raw.empty());
    }

    // The whole body as one text, to reach the converter with bytes the lines never pass on.
    const std::string whole(data, data + std::min<std::size_t>(size, 4096));
    FUZZ_CHECK(rq7::IsValidUtf8(whole) == DecodeUtf8(whole, nullptr));
    CheckName(whole, rq7::ListTextToUtf8(whole));
    return 0;
}
