// The fixed texts the operations show.
#pragma once

namespace rq7 {

inline constexpr const char* kSelectDriveText = "Select Drive !";
inline constexpr const char* kWrongDriveText = "Wrong Drive selected !";
// Why a volume is not a card, on the line after kWrongDriveText where the whole account is
// shown.
inline constexpr const char* kNoSuchFolderReason = "no such folder";
inline constexpr const char* kNoSerialFileReason = "no serial.yv5 at its root";
inline constexpr const char* kShortSerialFileReason = "its serial.yv5 is shorter than 64 bytes";
inline constexpr const char* kDoneText = "Done !";
inline constexpr const char* kNotEverythingText = "Not everything was updated !";
// A second command on a card that another command is updating changes nothing.
inline constexpr const char* kCardBusyText = "The card is being updated by another program !";

} // namespace rq7
