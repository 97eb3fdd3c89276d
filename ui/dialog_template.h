// Builds a dialog's controls from its template, converting dialog units to pixels.
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QSize>
#include <map>

#include "dialog_templates.h"

class QDialog;
class QWidget;

namespace rq7::ui {

// Dialog units of a font: a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height, as the dialog manager defines them.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);

    QRect ToPixels(int x, int y, int cx, int cy) const;
    QSize ToPixels(int cx, int cy) const;

private:
    int m_baseX;
    int m_baseY;
};

// Gives the dialog its caption and client size (the smallest size too, when it is resizable)
// and creates the template's controls as its children, in tab order, each named as the
// template names it. The returned map holds every control that has an id.
std::map<int, QWidget*> BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate,
                                    const QIcon& icon);

// The template id a control was built from, or res::kNoId.
int ControlId(const QWidget& control);

} // namespace rq7::ui
