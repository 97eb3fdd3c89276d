// The main dialog as built from its template: controls, frame, focus and keys.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "rq7_update_tool_dlg.h"
#include "ui_test_support.h"

using namespace rq7::uitest;

namespace {

struct ExpectedControl {
    int id; // -1: the static text
    const char* kind;
    const char* text;
    int x, y, cx, cy; // dialog units
    bool visible;
};

// Template 102 with the drive column widened by 66 units for mount roots.
const ExpectedControl kControls[] = {
    {1, "QPushButton", "OK", 137, 57, 50, 14, false},
    {2, "QPushButton", "Abbrechen", 194, 58, 50, 14, false},
    {1000, "rq7::ui::DriveComboBox", "", 23, 20, 101, 18, true},
    {1001, "QPushButton", "Update RQ7 Manuals + Database", 143, 7, 164, 26, true},
    {-1, "QLabel", "RQ7 Drive Letter", 15, 7, 54, 8, true},
    {1002, "QPushButton", "Format", 22, 39, 36, 14, false},
    {1003, "QProgressBar", "", 7, 62, 311, 12, true},
    {1005, "QPushButton", "Update RQ7 Software", 143, 34, 164, 26, true},
};

QWidget* Control(CRQ7_Update_ToolDlg& dlg, int id) {
    if (id >= 0) {
        return dlg.GetDlgItem(id);
    }
    for (auto* label : dlg.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        return label;
    }
    return nullptr;
}

QString TextOf(QWidget* widget) {
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        return button->text();
    }
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        return label->text();
    }
    if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        return combo->currentText();
    }
    return {};
}

// Base units as the dialog manager takes them from a font.
QRect Pixels(const QFont& font, int x, int y, int cx, int cy) {
    const QFontMetrics metrics(font);
    const int baseX =
        (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 +
         1) /
        2;
    const int baseY = metrics.height();
    auto h = [baseX](int v) { return (v * baseX + 2) / 4; };
    auto v = [baseY](int u) { return (u * baseY + 4) / 8; };
    return {h(x), v(y), h(cx), v(cy)};
}

} // namespace

class MainDialogTest : public QObject {
    Q_OBJECT

private slots:
    void init() { rq7::TargetDrive.clear(); }

    void controlTableTextsKindsVisibilityAndPlaces() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        QCOMPARE(dlg.windowTitle(), QString("RQ7_Update_Tool 1.2"));
        QCOMPARE(dlg.size(), Pixels(dlg.font(), 0, 0, 325, 82).size());
        for (const ExpectedControl& expected : kControls) {
            QWidget* widget = Control(dlg, expected.id);
            QVERIFY2(widget != nullptr, qPrintable(QString::number(expected.id)));
            const QString id = QString::number(expected.id);
            QCOMPARE(QString(widget->metaObject()->className()), QString(expected.kind));
            QCOMPARE(TextOf(widget), QString(expected.text));
            QVERIFY2(widget->isVisibleTo(&dlg) == expected.visible, qPrintable(id));
            const QRect want = Pixels(dlg.font(), expected.x, expected.y, expected.cx, expected.cy);
            QCOMPARE(widget->pos(), want.topLeft());
            if (expected.id == 1000) {
                // The template's height includes the dropped list.
                QCOMPARE(widget->width(), want.width());
            } else if (expected.id == -1) {
                QVERIFY(widget->width() >= want.width());
                QCOMPARE(widget->height(), want.height());
            } else {
                QCOMPARE(widget->size(), want.size());
            }
        }
        auto* ok = static_cast<QPushButton*>(dlg.GetDlgItem(1));
        QVERIFY(ok->isDefault());
        QVERIFY(!Progress(dlg).isTextVisible());
        QCOMPARE(Progress(dlg).minimum(), 0);
        QCOMPARE(Progress(dlg).maximum(), 100);
        QCOMPARE(Progress(dlg).value(), 0);
        QVERIFY(!dlg.windowIcon().isNull());
    }

    void tabOrderFollowsTheTemplateAndSkipsHiddenControls() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        // The chain itself, hidden controls included.
        QList<int> chain;
        for (QWidget* w = dlg.nextInFocusChain(); w != &dlg; w = w->nextInFocusChain()) {
            const int id = rq7::ui::ControlId(*w);
            if (id != -1 && (w->focusPolicy() & Qt::TabFocus)) {
                chain << id;
            }
        }
        QCOMPARE(chain, (QList<int>{1, 2, 1000, 1001, 1002, 1005}));

        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QCOMPARE(ControlOf(QApplication::focusWidget()), 1000);
        QList<int> visited;
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << ControlOf(QApplication::focusWidget());
        }
        QCOMPARE(visited, (QList<int>{1001, 1005, 1000}));
    }

    void frameIsResizableWithoutMinMaxAndControlsStayPut() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        const Qt::WindowFlags flags = dlg.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(dlg.minimumSize() != dlg.maximumSize());
        dlg.show();
        QMap<int, QRect> before;
        for (const ExpectedControl& expected : kControls) {
            before[expected.id] = Control(dlg, expected.id)->geometry();
        }
        for (const QSize size : {dlg.size() * 2, dlg.size() / 2}) {
            dlg.resize(size);
            QTRY_COMPARE(dlg.size(), size);
            for (const ExpectedControl& expected : kControls) {
                QCOMPARE(Control(dlg, expected.id)->geometry(), before[expected.id]);
            }
        }
    }

    void keysEndTheDialogAsTheHiddenButtonsDo_data() {
        QTest::addColumn<int>("focusId"); // 1000 field, 1003 progress bar, 1005 a push button
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("Escape in the field")
            << 1000 << int(Qt::Key_Escape) << true << int(QDialog::Rejected) << QStringList{};
        QTest::newRow("Escape on a button")
            << 1005 << int(Qt::Key_Escape) << true << int(QDialog::Rejected) << QStringList{};
        QTest::newRow("Enter in the field")
            << 1000 << int(Qt::Key_Return) << true << int(QDialog::Accepted) << QStringList{};
        QTest::newRow("keypad Enter on the progress bar")
            << 1003 << int(Qt::Key_Enter) << true << int(QDialog::Accepted) << QStringList{};
        QTest::newRow("Enter on a button presses it")
            << 1005 << int(Qt::Key_Return) << false << -1 << QStringList{"Select Drive !"};
    }
    void keysEndTheDialogAsTheHiddenButtonsDo() {
        QFETCH(int, focusId);
        QFETCH(int, key);
        QFETCH(bool, ends);
        QFETCH(int, result);
        QFETCH(QStringList, messages);
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        ModalAnswerer answerer;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        dlg.GetDlgItem(focusId)->setFocus();
        QCOMPARE(ControlOf(QApplication::focusWidget()), focusId);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(!dlg.isVisible(), ends);
        if (ends) {
            QCOMPARE(dlg.result(), result);
        }
        QCOMPARE(answerer.Texts(), messages);
    }

    void enterAndEscapeWithTheListOpenOnlyCloseTheList() {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
            CRQ7_Update_ToolDlg dlg(Volumes({{"/media/C", ""}, {"/media/D", ""}}));
            dlg.show();
            QVERIFY(QTest::qWaitForWindowActive(&dlg));
            DropDown(dlg);
            CloseList(dlg, key);
            QVERIFY(dlg.isVisible());
        }
    }
};

QTEST_MAIN(MainDialogTest)
#include "test_main_dialog.moc"
