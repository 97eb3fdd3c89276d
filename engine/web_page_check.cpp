/*
 * Recognises a web page sent in place of a file, either by its Content-Type or, for a list, by the
 * first character of its text. Both checks only look at what they are given and keep no state.
 */
#include "web_page_check.h"

namespace rq7 {

namespace {

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

bool IsWebPageInsteadOf(const std::string& contentType, const std::string& cardName) {
    std::string type = LowerCase(contentType.substr(0, contentType.find(';')));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    // A type of blanks alone becomes empty, as substr would throw on npos.
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    if (type != "text/html" && type != "application/xhtml+xml") {
        return false;
    }
    const std::string name = LowerCase(cardName);
    // A card file ending in .htm or .html may rightly arrive as a page.
    return !EndsWith(name, ".htm") && !EndsWith(name, ".html");
}

bool ListLooksLikeWebPage(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        i = 3;
    }
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) {
        ++i;
    }
    // Empty or all-blank data leaves i at size and is not a page.
    return i < size && data[i] == '<';
}

} // namespace rq7
