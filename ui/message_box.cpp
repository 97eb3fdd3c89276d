#include "message_box.h"

#include <QMessageBox>

#include "string_table.h"

namespace rq7::ui {

void ShowToolMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(res::kAppName), text, QMessageBox::Ok,
                    parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace rq7::ui
