// The window's dialog templates in dialog units, as the resource compiler would hold them.
// The window code converts them to pixels through the dialog font's metrics when it builds
// each dialog, so the layout follows the desktop's font size.
#pragma once

#include <span>

namespace rq7::res {

enum class ControlKind {
    DefaultPushButton,
    PushButton,
    DropDownCombo, // drop-down with edit field, sorted, auto-scrolling edit, vertical scroll bar
    Static,
    StaticNoPrefix, // static text whose "&" stays a plain character
    ProgressBar,    // bordered, no text on the bar
    Icon,           // the program icon
};

inline constexpr int kNoId = -1;

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* name; // the control's object name, by which code and tests find it
    const char* text; // UTF-8
    int x, y, cx, cy; // dialog units
    bool visible;
    bool tabStop;
};

struct DialogTemplate {
    int id;
    const char* caption; // UTF-8
    int cx, cy;          // client area, dialog units
    bool resizable;
    std::span<const ControlTemplate> controls; // in tab order
};

// Control ids of the main dialog.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_COMBO_DRIVE = 1000;
inline constexpr int IDC_UPDATE_MANUALS = 1001;
inline constexpr int IDC_FORMAT = 1002;
inline constexpr int IDC_PROGRESS = 1003;
inline constexpr int IDC_UPDATE_SOFTWARE = 1005;

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_RQ7_UPDATE_TOOL_DIALOG = 102;

// The drive field names a mount root such as "/media/anna/RQ7CARD" instead of a drive letter
// such as "E:", so the left column is 66 units wider than a letter would need: the field is
// 101 units wide instead of 35, and everything right of it moves right by 66 units.
inline constexpr int kDriveColumnExtra = 66;

inline constexpr ControlTemplate kMainDialogControls[] = {
    {IDOK, ControlKind::DefaultPushButton, "okButton", "OK", 71 + kDriveColumnExtra, 57, 50, 14,
     false, true},
    {IDCANCEL, ControlKind::PushButton, "cancelButton", "Abbrechen", 128 + kDriveColumnExtra, 58,
     50, 14, false, true},
    {IDC_COMBO_DRIVE, ControlKind::DropDownCombo, "driveCombo", "", 23, 20, 35 + kDriveColumnExtra,
     18, true, true},
    {IDC_UPDATE_MANUALS, ControlKind::PushButton, "updateManualsButton",
     "Update RQ7 Manuals + Database", 77 + kDriveColumnExtra, 7, 164, 26, true, true},
    {kNoId, ControlKind::Static, "driveLabel", "RQ7 Drive Letter", 15, 7, 54, 8, true, false},
    {IDC_FORMAT, ControlKind::PushButton, "formatButton", "Format", 22, 39, 36, 14, false, true},
    {IDC_PROGRESS, ControlKind::ProgressBar, "progressBar", "", 7, 62, 245 + kDriveColumnExtra, 12,
     true, false},
    {IDC_UPDATE_SOFTWARE, ControlKind::PushButton, "updateSoftwareButton", "Update RQ7 Software",
     77 + kDriveColumnExtra, 34, 164, 26, true, true},
};

inline constexpr DialogTemplate kMainDialog{
    IDD_RQ7_UPDATE_TOOL_DIALOG, "RQ7_Update_Tool 1.2", 259 + kDriveColumnExtra, 82, true,
    kMainDialogControls};

inline constexpr ControlTemplate kAboutDialogControls[] = {
    {kNoId, ControlKind::Icon, "programIcon", "", 14, 14, 20, 20, true, false},
    {kNoId, ControlKind::StaticNoPrefix, "versionLabel", "RQ7_Update_Tool, Version 1.2", 41, 14,
     114, 8, true, false},
    {kNoId, ControlKind::Static, "copyrightLabel", "Copyright \u00a9 2026 RQ7 Tools", 41, 22, 114,
     8, true, false},
    {IDOK, ControlKind::DefaultPushButton, "okButton", "OK", 113, 41, 50, 14, true, true},
    {kNoId, ControlKind::Static, "makerLabel", "Hergestellt von RQ7 Tools", 41, 31, 114, 8, true,
     false},
};

inline constexpr DialogTemplate kAboutDialog{
    IDD_ABOUTBOX, "Info \u00fcber RQ7_Update_Tool", 170, 62, false, kAboutDialogControls};

} // namespace rq7::res
