#include "message_box.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTextEdit>

#include "string_table.h"

namespace rq7::ui {

int CaptionWidth(const QString& caption, const QFont& font) {
    QFont title = font;
    title.setBold(true);
    const QFontMetrics metrics(title);
    // Icon, close box and the room window managers leave around them: about two line heights
    // each, plus a margin on either side.
    return metrics.horizontalAdvance(caption) + 8 * metrics.height();
}

void ShowToolMessage(QWidget* parent, const QString& text, const QString& details) {
    const QString caption = QString::fromUtf8(res::kAppName);
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) {
        box.setDetailedText(details);
        // Selected and copied with the keyboard too, not only with the mouse.
        for (auto* edit : box.findChildren<QTextEdit*>()) {
            edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        }
    }
    // QMessageBox sizes itself to its text; a row as wide as the caption needs keeps a short
    // message ("Done !") from cutting the caption down to "RQ...ol".
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(CaptionWidth(caption, box.font()), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    box.exec();
}

} // namespace rq7::ui
