/*
 * Reduces URL and header text to comparable values, folding case by hand so that no locale affects
 * it.
 */
#include "http_fields.h"

#include <cstdlib>

namespace rq7 {

std::string LowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsHttps(const std::string& url) {
    // A shorter url yields a shorter piece, which compares unequal.
    return LowerCase(url.substr(0, 6)) == "https:";
}

void ParseContentRange(const std::string& value, std::int64_t& start, std::int64_t& end,
                       std::int64_t& total) {
    start = end = total = -1;
    if (value.rfind("bytes ", 0) != 0) {
        return;
    }
    const char* text = value.c_str() + 6;
    char* after = nullptr;
    const long long first = std::strtoll(text, &after, 10);
    if (after == text || *after != '-') {
        return;
    }
    text = after + 1;
    const long long last = std::strtoll(text, &after, 10);
    if (after == text || *after != '/') {
        return;
    }
    text = after + 1;
    const long long size = std::strtoll(text, &after, 10);
    start = first;
    end = last;
    total = after == text ? -1 : size;
}

} // namespace rq7
