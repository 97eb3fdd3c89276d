// The fixed texts the operations show.
#pragma once

namespace rq7 {

inline constexpr const char* kSelectDriveText = "Select Drive !";
inline constexpr const char* kWrongDriveText = "Wrong Drive selected !";
inline constexpr const char* kDoneText = "Done !";
inline constexpr const char* kNotEverythingText = "Not everything was updated !";
// A second command on a card that another command is updating changes nothing.
inline constexpr const char* kCardBusyText = "The card is being updated by another program !";

} // namespace rq7
