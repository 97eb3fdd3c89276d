// Many servers answer a missing file with status 200 and a web page (a "friendly 404", a
// captive portal, a proxy's log-in page). Such a page is never the file the card needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rq7 {

inline constexpr const char* kWebPageReason = "the server sent a web page instead of the file";

// The response's Content-Type names a web page, and the card file is not itself a page
// (.htm or .html).
bool IsWebPageInsteadOf(const std::string& contentType, const std::string& cardName);

// A file list whose text, after a byte-order mark and blanks, begins with "<" is a page.
bool ListLooksLikeWebPage(const std::uint8_t* data, std::size_t size);

} // namespace rq7
