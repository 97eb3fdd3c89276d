// The server's list of manual and database files (DATA/FILELIST.TXT): how many entries it
// holds, how each one is cut out of the body, and the two forms of an entry (card and URL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "download_client.h"

namespace rq7 {

// A line, including its line end, must fit in this many bytes.
inline constexpr std::size_t kEntryBufferSize = 100;

struct ListEntry {
    enum class Kind {
        Entry,   // a name to fetch and write
        Empty,   // an empty line, or CR LF alone: nothing to do
        TooLong, // the line with its line end does not fit in kEntryBufferSize bytes: refused
    };
    Kind kind = Kind::Empty;
    // The entry's own bytes as listed, without line end. For TooLong only the start of the
    // line (at most kEntryBufferSize - 1 bytes), so that it can be named in a report.
    std::string raw;
    // raw as UTF-8: unchanged when raw is valid UTF-8, otherwise read as Windows-1252.
    std::string name;
};

class FileList {
public:
    // Fetches the list into ListBuffer and loads it. A list that could not be fetched, whose
    // status is not 2xx, or that did not fit ListBuffer loads as empty; the result says why.
    FetchResult FetchFileList(DownloadClient& client, const std::string& baseUrl);

    // Takes the first n bytes of data as the body; data must stay unchanged while entries
    // are read. The entry count is the number of LF bytes among them, 0 for a body of 10
    // bytes or fewer. A UTF-8 byte-order mark at the start is not part of the first entry.
    void Load(const std::uint8_t* data, std::size_t n);

    std::int32_t EntryCount() const { return entryCount_; }

    // The next entry; meant to be called EntryCount() times. A CR (or a NUL byte) ends the
    // entry's text and the rest of its line is skipped; the LF ends the entry.
    ListEntry NextEntry();

    // The bytes after the last LF, up to a CR or NUL as an entry's text: a last line without
    // line end, which is no entry. Empty when the body ends with its line end.
    std::string UnendedLine() const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cursor_ = 0;
    std::int32_t entryCount_ = 0;
};

// Text of 8-bit bytes as UTF-8: unchanged when valid UTF-8, otherwise read as Windows-1252.
std::string ListTextToUtf8(const std::string& bytes);
bool IsValidUtf8(const std::string& bytes);

// The entry's name on the card: every "\" becomes "/", the card's separator, so that an
// entry written with Windows separators names the same file.
std::string CardForm(const std::string& name);

// The entry's own bytes as a URL path: bytes a path does not allow are percent-encoded
// (upper-case hex); "/" stays, and so does a "%" that already starts an escape.
std::string UrlForm(const std::string& raw);

} // namespace rq7
