// The tool's message box: a warning sign, one OK button, the program's name as caption.
#pragma once

#include <QString>

class QFont;
class QWidget;

namespace rq7::ui {

// Modal; returns when the user has dismissed the box. details, when given, is the box's
// "Show Details..." part, whose text can be selected and copied.
void ShowToolMessage(QWidget* parent, const QString& text, const QString& details = {});

// The width a window needs so that the window manager can show caption whole in its title
// bar, for a dialog whose font is font: title bars draw bold, and beside the caption they
// hold the window icon and the buttons.
int CaptionWidth(const QString& caption, const QFont& font);

} // namespace rq7::ui
