// Header text as a request needs it, without curl: case, scheme, Content-Range.
#pragma once

#include <cstdint>
#include <string>

namespace rq7 {

// ASCII letters only: header names and schemes are ASCII.
std::string LowerCase(std::string text);

bool IsHttps(const std::string& url);

// "bytes START-END/TOTAL"; a field that is missing or "*" stays -1.
void ParseContentRange(const std::string& value, std::int64_t& start, std::int64_t& end,
                       std::int64_t& total);

} // namespace rq7
