#include "dialog_template.h"

#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "drive_selector.h"

namespace rq7::ui {

namespace {

constexpr const char* kControlIdProperty = "controlId";

// Rounds like MulDiv, which the dialog manager uses for the conversion.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    return static_cast<int>((product + denominator / 2) / denominator);
}

QWidget* CreateControl(QDialog& dialog, const res::ControlTemplate& control, const QIcon& icon,
                       const DialogUnits& units) {
    const QString text = QString::fromUtf8(control.text);
    const QRect rect = units.ToPixels(control.x, control.y, control.cx, control.cy);
    QWidget* widget = nullptr;
    switch (control.kind) {
    case res::ControlKind::DefaultPushButton:
    case res::ControlKind::PushButton: {
        auto* button = new QPushButton(text, &dialog);
        button->setAutoDefault(true); // Enter on a focused push button presses it
        button->setDefault(control.kind == res::ControlKind::DefaultPushButton);
        widget = button;
        break;
    }
    case res::ControlKind::DropDownCombo:
        widget = new DriveComboBox(&dialog);
        break;
    case res::ControlKind::Static:
    case res::ControlKind::StaticNoPrefix: {
        auto* label = new QLabel(text, &dialog);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    case res::ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(&dialog);
        bar->setTextVisible(false);
        bar->setValue(0);
        widget = bar;
        break;
    }
    case res::ControlKind::Icon: {
        auto* label = new QLabel(&dialog);
        const int side = std::min(rect.width(), rect.height());
        label->setPixmap(icon.pixmap(QSize(side, side)));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        widget = label;
        break;
    }
    }
    widget->setProperty(kControlIdProperty, control.id);
    widget->setObjectName(QString::fromUtf8(control.name));
    if (!control.tabStop) {
        widget->setFocusPolicy(Qt::NoFocus);
    }
    if (control.kind == res::ControlKind::DropDownCombo) {
        // The height a drop-down combo box is given includes its dropped list; the field
        // itself is as high as its font needs.
        widget->setGeometry(rect.x(), rect.y(), rect.width(), widget->sizeHint().height());
    } else if (control.kind == res::ControlKind::Static ||
               control.kind == res::ControlKind::StaticNoPrefix) {
        // The desktop's font is not the one the template was laid out with: a text that
        // comes out wider than its place still shows whole.
        widget->setGeometry(rect.x(), rect.y(), std::max(rect.width(), widget->sizeHint().width()),
                            rect.height());
    } else {
        widget->setGeometry(rect);
    }
    widget->setVisible(control.visible);
    return widget;
}

} // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
}

QRect DialogUnits::ToPixels(int x, int y, int cx, int cy) const {
    return {MulDiv(x, m_baseX, 4), MulDiv(y, m_baseY, 8), MulDiv(cx, m_baseX, 4),
            MulDiv(cy, m_baseY, 8)};
}

QSize DialogUnits::ToPixels(int cx, int cy) const {
    return {MulDiv(cx, m_baseX, 4), MulDiv(cy, m_baseY, 8)};
}

std::map<int, QWidget*> BuildDialog(QDialog& dialog, const res::DialogTemplate& dialogTemplate,
                                    const QIcon& icon) {
    dialog.setWindowTitle(QString::fromUtf8(dialogTemplate.caption));
    const DialogUnits units(dialog.font());
    const QSize size = units.ToPixels(dialogTemplate.cx, dialogTemplate.cy);
    if (dialogTemplate.resizable) {
        // Larger, but never smaller than the template: below it the controls would be cut off.
        dialog.setMinimumSize(size);
        dialog.resize(size);
    } else {
        dialog.setFixedSize(size);
    }
    std::map<int, QWidget*> byId;
    // Qt's tab order is the order in which the children are created.
    for (const res::ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = CreateControl(dialog, control, icon, units);
        if (control.id != res::kNoId) {
            byId.emplace(control.id, widget);
        }
    }
    return byId;
}

int ControlId(const QWidget& control) {
    const QVariant id = control.property(kControlIdProperty);
    return id.isValid() ? id.toInt() : res::kNoId;
}

} // namespace rq7::ui
