// Names as the card's file system sees them. Cards are FAT or exFAT: a name may not hold the
// characters Windows refuses, and two names that differ only in case are the same file.
#pragma once

#include <string>

namespace rq7 {

// Whether every segment of a card-relative path (segments separated by "/") can be a file or
// folder name on the card: none holds < > : " | ? * or a control byte.
bool IsValidCardName(const std::string& relative);

// A key under which two UTF-8 names are equal exactly when the card takes them for the same
// file: letters are compared without case, as FAT and exFAT compare them (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic; other characters as they are).
std::string CardNameKey(const std::string& utf8);

} // namespace rq7
