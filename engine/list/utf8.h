// UTF-8 as the list reader and the card's name rules write it.
#pragma once

#include <string>

namespace rq7 {

// Appends the code point cp (at most U+10FFFF) to out as UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

} // namespace rq7
