// The fixed texts the operations show.
#pragma once

namespace rq7 {

inline constexpr const char* kSelectDriveText = "Select Drive !";
inline constexpr const char* kWrongDriveText = "Wrong Drive selected !";
inline constexpr const char* kDoneText = "Done !";
inline constexpr const char* kNotEverythingText = "Not everything was updated !";

} // namespace rq7
