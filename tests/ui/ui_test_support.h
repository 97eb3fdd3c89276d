// Helpers for driving the real window in tests: answering its modal boxes, choosing a drive
// through the real list, and watching the progress bar.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "dialog_template.h"
#include "drive_selector.h"
#include "rq7_update_tool_dlg.h"
#include "volume_lister.h"

namespace rq7::uitest {

struct ShownMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers every modal window that opens while it lives. A message box is recorded and
// dismissed with OK; any other modal window goes to onOther, which must close it.
class ModalAnswerer : public QObject {
public:
    ModalAnswerer() {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { Look(); });
        m_timer.start();
    }

    std::vector<ShownMessage> messages;
    // Called while a message box is open, before it is dismissed.
    std::function<void(const ShownMessage&)> onMessage;
    std::function<void(QWidget*)> onOther;

    QStringList Texts() const {
        QStringList texts;
        for (const ShownMessage& message : messages) {
            texts << message.text;
        }
        return texts;
    }

private:
    void Look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == m_handled || !modal->isVisible()) {
            return;
        }
        m_handled = modal;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ShownMessage message{box->windowTitle(), box->text(), box->icon(),
                                 box->standardButtons()};
            messages.push_back(message);
            if (onMessage) {
                onMessage(message);
            }
            box->button(QMessageBox::Ok) != nullptr ? box->button(QMessageBox::Ok)->click()
                                                    : box->reject();
        } else if (onOther) {
            onOther(modal);
        }
    }

    QTimer m_timer;
    QPointer<QWidget> m_handled;
};

// Every value the bar takes, in order, as "pos N"; a test adds the messages it sees in
// between as "message TEXT".
class ProgressRecorder : public QObject {
public:
    explicit ProgressRecorder(QProgressBar& bar) {
        connect(&bar, &QProgressBar::valueChanged, this,
                [this](int value) { events << QStringLiteral("pos %1").arg(value); });
    }
    QStringList events;
};

inline ui::VolumeLister Volumes(std::vector<ui::Volume> volumes) {
    return [volumes] { return volumes; };
}

inline ui::DriveComboBox& Combo(CRQ7_Update_ToolDlg& dlg) {
    return *static_cast<ui::DriveComboBox*>(dlg.GetDlgItem(1000));
}

inline QProgressBar& Progress(CRQ7_Update_ToolDlg& dlg) {
    return *static_cast<QProgressBar*>(dlg.GetDlgItem(1003));
}

// The template id of the control that holds widget (the field's line edit belongs to the
// combo box), -1 for none.
inline int ControlOf(const QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const int id = ui::ControlId(*widget);
        if (id != -1) {
            return id;
        }
    }
    return -1;
}

// Drops the list down, as a click on the arrow does.
inline void DropDown(CRQ7_Update_ToolDlg& dlg) {
    Combo(dlg).showPopup();
    QTRY_VERIFY(Combo(dlg).view()->isVisible());
}

// Closes the open list with a key: Return takes the highlighted entry, Escape none.
inline void CloseList(CRQ7_Update_ToolDlg& dlg, Qt::Key key) {
    QAbstractItemView* view = Combo(dlg).view();
    QTest::keyClick(view, key);
    QTRY_VERIFY(!view->isVisible());
    // The close-up is handled once the list has settled on its entry.
    QCoreApplication::processEvents();
}

// Opens the list, highlights the entry with the given root and closes the list on it.
inline void ChooseDrive(CRQ7_Update_ToolDlg& dlg, const QString& root) {
    DropDown(dlg);
    const int row = Combo(dlg).findText(root);
    QVERIFY2(row >= 0, qPrintable(root));
    QAbstractItemView* view = Combo(dlg).view();
    view->setCurrentIndex(view->model()->index(row, 0));
    CloseList(dlg, Qt::Key_Return);
}

} // namespace rq7::uitest
