// The tool's string resources (UTF-8).
#pragma once

namespace rq7::res {

inline constexpr const char* kStrAboutBox = "&Info \u00fcber RQ7_Update_Tool...";
inline constexpr const char* kStrSocketsInitFailed =
    "Fehler beim Initialisieren der Windows-Sockets.";

// The executable's base name: the caption of every message box.
inline constexpr const char* kAppName = "RQ7_Update_Tool";

// Stands in for the system menu's own Close entry, which comes before the about entry.
inline constexpr const char* kStrClose = "&Schlie\u00dfen";

// Unmounts the chosen card through udisks2 so that it can be pulled.
inline constexpr const char* kStrSafeRemoval = "&Karte sicher entfernen";

// The accessible name of the progress bar, which has no label of its own.
inline constexpr const char* kStrProgressName = "Update progress";
// The details part of a message box ends with where the log is.
inline constexpr const char* kStrLogAt = "This account and every earlier one are in the log ";

} // namespace rq7::res
