// The tool's message box: a warning sign, one OK button, the program's name as caption.
#pragma once

#include <QString>

class QWidget;

namespace rq7::ui {

// Modal; returns when the user has dismissed the box.
void ShowToolMessage(QWidget* parent, const QString& text);

} // namespace rq7::ui
