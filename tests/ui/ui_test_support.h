// Helpers for driving the real window in tests: finding its controls by name, answering its
// modal boxes, choosing a drive through the real list, and watching the progress bar.
#pragma once

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "dialog_template.h"
#include "dialog_templates.h"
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
        // Polls: a modal box runs its own event loop, so only a timer gets to look at it.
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

// Every position the bar takes, in order, with the messages shown in between: "pos N" and
// "message TEXT". A file's progress between two positions is left out (Values has it).
class ProgressRecorder {
public:
    explicit ProgressRecorder(QProgressBar& bar) : m_spy(&bar, &QProgressBar::valueChanged) {}

    // Call while the message is shown.
    void Message(const QString& text) { m_messages.push_back({m_spy.count(), text}); }

    QStringList Events() const {
        QStringList events;
        auto message = m_messages.begin();
        for (int i = 0; i <= m_spy.count(); ++i) {
            for (; message != m_messages.end() && message->first == i; ++message) {
                events << QStringLiteral("message ") + message->second;
            }
            const int value = i < m_spy.count() ? m_spy.at(i).at(0).toInt() : -1;
            if (value >= 0 && value % CRQ7_Update_ToolDlg::kProgressScale == 0) {
                events << QStringLiteral("pos %1").arg(value / CRQ7_Update_ToolDlg::kProgressScale);
            }
        }
        return events;
    }

    // Every value the bar took, positions and progress alike.
    QList<int> Values() const {
        QList<int> values;
        for (int i = 0; i < m_spy.count(); ++i) {
            values << m_spy.at(i).at(0).toInt();
        }
        return values;
    }

private:
    QSignalSpy m_spy;
    std::vector<std::pair<int, QString>> m_messages; // shown after this many values
};

inline ui::VolumeLister Volumes(std::vector<ui::Volume> volumes) {
    return [volumes] { return volumes; };
}

// The control of that object name; fails the test when there is none.
template <typename Control> Control& Named(QWidget& dialog, const char* name) {
    auto* control = dialog.findChild<Control*>(QString::fromLatin1(name));
    if (control == nullptr) {
        qFatal("no control named %s", name);
    }
    return *control;
}

inline ui::DriveComboBox& Combo(CRQ7_Update_ToolDlg& dlg) {
    return Named<ui::DriveComboBox>(dlg, "driveCombo");
}

inline QProgressBar& Progress(CRQ7_Update_ToolDlg& dlg) {
    return Named<QProgressBar>(dlg, "progressBar");
}

inline QAction& SafeRemovalEntry(CRQ7_Update_ToolDlg& dlg) {
    return Named<QAction>(*dlg.GetSystemMenu(), "safeRemovalEntry");
}

// The template id of the control that holds widget (the field's line edit belongs to the
// combo box), res::kNoId for none.
inline int ControlOf(const QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const int id = ui::ControlId(*widget);
        if (id != res::kNoId) {
            return id;
        }
    }
    return res::kNoId;
}

// Runs open (which should open the dialog's context menu) and returns the texts of the menu
// that opened, closing it again; empty when none opened.
inline QStringList MenuOpenedBy(const std::function<void()>& open) {
    QStringList texts;
    QTimer look; // goes with this call, so it cannot fire into a finished one
    look.setSingleShot(true);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions()) {
                texts << (action->isSeparator() ? QStringLiteral("----") : action->text());
            }
            menu->close();
        }
    });
    look.start(0);
    open();
    QCoreApplication::processEvents();
    return texts;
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
