// Open descriptors as a budget: every card written at once keeps its writers' files open
// until their group is in place, so the number of cards and the process's limit of open
// files decide how many writers each card may keep open. The budget shapes the batch's
// groups; it never fails a file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rq7 {

// Descriptors a writer holds at most: its temporary, the fresh one that reads it back, and
// its folder (shared with the lane's other writers in that folder, but counted for each,
// since a list may put every file in a folder of its own).
inline constexpr std::size_t kDescriptorsPerWriter = 3;
// What the process keeps open besides the lanes' writers: standard streams, curl's
// connections (16 at most) and its own wake-up and resolver descriptors, the unnamed files of
// the bodies kept ahead (one per answered request, 80 at most, and 6 kept spare), the window's
// own (display, D-Bus) and room to spare.
inline constexpr std::uint64_t kProcessReserve = 192;
// What one lane needs besides its writers: the card's lock, and at most one each of a serial
// file read back, a folder flushed or cleared of temporaries, a card file hashed for its
// record, a copy kept on the computer with the old file read, the records file.
inline constexpr std::uint64_t kLaneReserve = 8;

// The process's soft limit of open files now (RaiseOpenFilesLimit, declared with the commands,
// lifts it to the hard limit at the start of both programs).
std::uint64_t OpenFilesLimit();

// The writers one lane may keep open when lanes cards are written at once under a soft limit
// of limit open files. At least 3 (a group of one in each of the batch's three places), so a
// limit too low for that many cards still runs, and a descriptor that cannot be had then
// fails its file with the limit as the reason.
std::size_t WritersPerLane(std::size_t lanes, std::uint64_t limit);
// The same under the process's own soft limit, read once, after RaiseOpenFilesLimit.
std::size_t WritersPerLane(std::size_t lanes);

} // namespace rq7
