// The main dialog as built from its template: controls, frame, focus, keys and the context
// menu.
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "rq7_update_tool_dlg.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
namespace res = rq7::res;

namespace {

// One row of the expected layout. The table test checks every field against the live dialog; the
// frame test uses only the name, to find each control again after a resize.
struct ExpectedControl {
    int id;
    // Qt object name, the key Control() searches by. It must be unique in the dialog, or findChild
    // may return another widget.
    const char* name;
    // Compared with metaObject()->className(), which gives the exact class with its namespaces, so
    // a subclass does not pass for its base.
    const char* kind;
    const char* text;
    QRect place; // pixels, in the font the tests pin
    // The control's own state relative to the dialog, not whether it is on screen at the moment.
    bool visible;
};

// The tests' font: DejaVu Sans at 13 px. Its alphabet is 417 px wide and its lines 15 px
// high, so a horizontal dialog unit is (417 / 26 + 1) / 2 / 4 = 2 px and a vertical one
// 15 / 8 px, rounded half up: 82 units are 154 px.
QFont PinnedFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    // A size in pixels keeps the text metrics independent of the screen's resolution; a size in
    // points would shift every place in the table.
    font.setPixelSize(13);
    return font;
}
const QSize kTemplateSize(650, 154); // 325 x 82 units

// Template 102 with the drive column widened by 66 units for mount roots; each place as
// x, y, cx, cy units worked out in pixels.
const ExpectedControl kControls[] = {
    // 137, 57, 50, 14
    {res::IDOK, "okButton", "QPushButton", "OK", QRect(274, 107, 100, 26), false},
    // 194, 58, 50, 14
    {res::IDCANCEL, "cancelButton", "QPushButton", "Abbrechen", QRect(388, 109, 100, 26), false},
    // 23, 20, 101, 18
    {res::IDC_COMBO_DRIVE, "driveCombo", "rq7::ui::DriveComboBox", "", QRect(46, 38, 202, 34),
     true},
    // 143, 7, 164, 26
    {res::IDC_UPDATE_MANUALS, "updateManualsButton", "QPushButton", "Update RQ7 Manuals + Database",
     QRect(286, 13, 328, 49), true},
    // 15, 7, 54, 8
    {res::kNoId, "driveLabel", "QLabel", "RQ7 Drive Letter", QRect(30, 13, 108, 15), true},
    // 22, 39, 36, 14
    {res::IDC_FORMAT, "formatButton", "QPushButton", "Format", QRect(44, 73, 72, 26), false},
    // 7, 62, 311, 12
    {res::IDC_PROGRESS, "progressBar", "QProgressBar", "", QRect(14, 116, 622, 23), true},
    // 143, 34, 164, 26
    {res::IDC_UPDATE_SOFTWARE, "updateSoftwareButton", "QPushButton", "Update RQ7 Software",
     QRect(286, 64, 328, 49), true},
};

// Gives null when no child has that name. The table test checks for this before it goes on, while
// the frame test relies on every name in kControls being present.
QWidget* Control(CRQ7_Update_ToolDlg& dlg, const ExpectedControl& expected) {
    return dlg.findChild<QWidget*>(QString::fromLatin1(expected.name));
}

// The dialog's context menu as it must show, wherever it is opened from.
const QStringList kMenu = {QString::fromUtf8("&Schließen"), "----", "&Karte sicher entfernen",
                           "----", QString::fromUtf8("&Info über RQ7_Update_Tool...")};

// A control that is none of these kinds, such as the progress bar, gives a null QString, which
// compares equal to the "" in its row.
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

} // namespace

// Each test builds its own dialog over a made-up set of volumes, so the cases depend on no real
// drive and not on their order.
class MainDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before any dialog exists, because the dialog's pixel places follow from the font.
    // If the check here fails, Qt Test runs none of the tests, which is better than a row of
    // misleading position errors.
    void initTestCase() {
        QApplication::setFont(PinnedFont());
        // The font must be the one the places were worked out for, not a stand-in.
        QCOMPARE(QFontInfo(QApplication::font()).family(), QString("DejaVu Sans"));
    }
    // TargetDrive outlives any one dialog. Qt Test calls this before every test function and every
    // data row, so a drive chosen in one cannot reach the next.
    void init() { rq7::TargetDrive.clear(); }

    // With no volumes the field starts empty, which is what the drive row's "" expects. A half
    // pixel rounds up: the field's y of 20 units is 37.5 px and becomes 38, the bar's height of 12
    // units is 22.5 px and becomes 23.
    void controlTableTextsKindsVisibilityAndPlaces() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        QCOMPARE(dlg.windowTitle(), QString("RQ7_Update_Tool 1.2"));
        QCOMPARE(dlg.size(), kTemplateSize);
        for (const ExpectedControl& expected : kControls) {
            QWidget* widget = Control(dlg, expected);
            QVERIFY2(widget != nullptr, expected.name);
            const QString id = QString::fromLatin1(expected.name);
            QCOMPARE(rq7::ui::ControlId(*widget), expected.id);
            // The label shares its id with no lookup, so it can be found by name only.
            if (expected.id != res::kNoId) {
                QCOMPARE(dlg.GetDlgItem(expected.id), widget);
            }
            QCOMPARE(QString(widget->metaObject()->className()), QString(expected.kind));
            QCOMPARE(TextOf(widget), QString(expected.text));
            QVERIFY2(widget->isVisibleTo(&dlg) == expected.visible, qPrintable(id));
            const QRect& want = expected.place;
            QCOMPARE(widget->pos(), want.topLeft());
            if (expected.id == res::IDC_COMBO_DRIVE) {
                // The template's height includes the dropped list.
                QCOMPARE(widget->width(), want.width());
            } else if (expected.id == res::kNoId) {
                // The label may be wider than its 54 units (108 px) but not narrower; its height
                // of 8 units is exactly one 15 px line.
                QVERIFY(widget->width() >= want.width());
                QCOMPARE(widget->height(), want.height());
            } else {
                QCOMPARE(widget->size(), want.size());
            }
        }
        QVERIFY(Named<QPushButton>(dlg, "okButton").isDefault());
        QVERIFY(!Progress(dlg).isTextVisible());
        QCOMPARE(Progress(dlg).minimum(), 0);
        QCOMPARE(Progress(dlg).maximum(), 100);
        QCOMPARE(Progress(dlg).value(), 0);
        QVERIFY(!dlg.windowIcon().isNull());
    }

    // Checks the order twice: first the chain as it is linked, then what a user pressing Tab
    // really reaches.
    void tabOrderFollowsTheTemplateAndSkipsHiddenControls() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        // The chain itself, hidden controls included.
        QList<int> chain;
        // The focus chain is a ring through all widgets of the window, so the walk ends when it is
        // back at the dialog.
        for (QWidget* w = dlg.nextInFocusChain(); w != &dlg; w = w->nextInFocusChain()) {
            const int id = rq7::ui::ControlId(*w);
            // Leaves out widgets without an id and those that Tab does not stop at. That is why
            // the progress bar is missing from the expected list although it has an id.
            if (id != -1 && (w->focusPolicy() & Qt::TabFocus)) {
                chain << id;
            }
        }
        QCOMPARE(chain,
                 (QList<int>{res::IDOK, res::IDCANCEL, res::IDC_COMBO_DRIVE,
                             res::IDC_UPDATE_MANUALS, res::IDC_FORMAT, res::IDC_UPDATE_SOFTWARE}));

        dlg.show();
        // QApplication::focusWidget() is null while no window of the program is active, so the
        // keys below would have no target.
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QCOMPARE(ControlOf(QApplication::focusWidget()), res::IDC_COMBO_DRIVE);
        QList<int> visited;
        // Three presses make a full round of the visible stops: from the field to the manuals
        // button, past the hidden Format to the software button, then past the hidden OK and
        // Cancel to the field. The focus widget is asked for anew each time because the last press
        // moved it.
        for (int i = 0; i < 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << ControlOf(QApplication::focusWidget());
        }
        QCOMPARE(visited, (QList<int>{res::IDC_UPDATE_MANUALS, res::IDC_UPDATE_SOFTWARE,
                                      res::IDC_COMBO_DRIVE}));
    }

    // Larger is fine and moves nothing; smaller than the template is not possible, since the
    // controls would be cut off.
    void frameIsResizableButNotBelowTheTemplateAndControlsStayPut() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        const Qt::WindowFlags flags = dlg.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        // Equal minimum and maximum sizes would make the window fixed.
        QVERIFY(dlg.minimumSize() != dlg.maximumSize());
        dlg.show();
        const QSize templateSize = kTemplateSize;
        QCOMPARE(dlg.minimumSize(), templateSize);
        // Taken after show(), so that later differences can come only from the resizing.
        QMap<QString, QRect> before;
        for (const ExpectedControl& expected : kControls) {
            before[expected.name] = Control(dlg, expected)->geometry();
        }
        // In pixels: 1300 x 308 is granted, 325 x 77 becomes 650 x 154, and 1300 x 77 becomes 1300
        // x 154. The last case shows that width and height are limited separately.
        const struct {
            QSize asked;
            QSize got;
        } resizes[] = {
            {templateSize * 2, templateSize * 2},
            {templateSize / 2, templateSize},
            {QSize(templateSize.width() * 2, templateSize.height() / 2),
             QSize(templateSize.width() * 2, templateSize.height())},
        };
        for (const auto& resize : resizes) {
            dlg.resize(resize.asked);
            // The window system may answer a resize later, so the size is polled for a while
            // instead of being read once.
            QTRY_COMPARE(dlg.size(), resize.got);
            for (const ExpectedControl& expected : kControls) {
                QCOMPARE(Control(dlg, expected)->geometry(), before[expected.name]);
            }
        }
    }

    // The result column counts only where "ends" is true; the -1 in the last row is never
    // compared.
    void keysEndTheDialogAsTheHiddenButtonsDo_data() {
        QTest::addColumn<int>("focusId");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("Escape in the field") << res::IDC_COMBO_DRIVE << int(Qt::Key_Escape) << true
                                             << int(QDialog::Rejected) << QStringList{};
        QTest::newRow("Escape on a button") << res::IDC_UPDATE_SOFTWARE << int(Qt::Key_Escape)
                                            << true << int(QDialog::Rejected) << QStringList{};
        QTest::newRow("Enter in the field") << res::IDC_COMBO_DRIVE << int(Qt::Key_Return) << true
                                            << int(QDialog::Accepted) << QStringList{};
        // Qt::Key_Enter is the keypad's key and Qt::Key_Return the main one; a handler has to
        // accept both.
        QTest::newRow("keypad Enter on the progress bar")
            << res::IDC_PROGRESS << int(Qt::Key_Enter) << true << int(QDialog::Accepted)
            << QStringList{};
        // A focused button takes Enter for itself. With no volumes there is no drive to update, so
        // the press brings up the message and the dialog stays open.
        QTest::newRow("Enter on a button presses it")
            << res::IDC_UPDATE_SOFTWARE << int(Qt::Key_Return) << false << -1
            << QStringList{"Select Drive !"};
    }
    void keysEndTheDialogAsTheHiddenButtonsDo() {
        QFETCH(int, focusId);
        QFETCH(int, key);
        QFETCH(bool, ends);
        QFETCH(int, result);
        QFETCH(QStringList, messages);
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        // Must exist before the key is sent: the message box of the last row is modal and has to
        // be answered while keyClick is still running.
        ModalAnswerer answerer;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        dlg.GetDlgItem(focusId)->setFocus();
        QCOMPARE(ControlOf(QApplication::focusWidget()), focusId);
        // A real keypad Enter carries the keypad modifier, so the simulated one does too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(!dlg.isVisible(), ends);
        // A QDialog that has not ended reports 0, the same value as Rejected, so the result says
        // something only once the dialog is known to be closed.
        if (ends) {
            QCOMPARE(dlg.result(), result);
        }
        QCOMPARE(answerer.Texts(), messages);
    }

    // The counterpart to the test above: the same keys that end the dialog from the closed field
    // must be used up by the open list. Each key gets a fresh dialog, so the first round cannot
    // affect the second.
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

    // The keyboard's ways to the context menu reach the dialog's own menu from every control,
    // the field (whose line edit has a menu of its own) included. For the Menu key the
    // platform sends the key and then a keyboard context-menu event to the focused control;
    // Shift+F10 is a key only.
    void contextMenuKeysOpenTheDialogsMenuWhereverTheFocusIs_data() {
        // Every control is tried with both ways of opening the menu, which makes eight rows.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<bool>("menuKey");
        for (const char* focus :
             {"driveCombo", "progressBar", "updateSoftwareButton", "updateManualsButton"}) {
            QTest::addRow("Shift+F10 on %s", focus) << focus << false;
            QTest::addRow("Menu key on %s", focus) << focus << true;
        }
    }
    void contextMenuKeysOpenTheDialogsMenuWhereverTheFocusIs() {
        QFETCH(QString, focus);
        QFETCH(bool, menuKey);
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        Named<QWidget>(dlg, qPrintable(focus)).setFocus();
        // Kept in a variable so that the key and the context-menu event go to the same widget.
        QWidget* focused = QApplication::focusWidget();
        QCOMPARE(ControlOf(focused), rq7::ui::ControlId(Named<QWidget>(dlg, qPrintable(focus))));
        const QStringList shown = MenuOpenedBy([&] {
            if (!menuKey) {
                QTest::keyClick(focused, Qt::Key_F10, Qt::ShiftModifier);
                return;
            }
            QTest::keyClick(focused, Qt::Key_Menu);
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1),
                                    focused->mapToGlobal(QPoint(1, 1)));
            // sendEvent delivers before it returns, so an event on the stack is enough; a posted
            // event would have to live on the heap.
            QApplication::sendEvent(focused, &event);
        });
        QCOMPARE(shown, kMenu);
        // Opening the menu must not trigger its first entry, which closes the dialog.
        QVERIFY(dlg.isVisible());
    }

    // Window managers draw the caption bold, beside the window icon and the close box; the
    // shortest message must leave room for all three.
    void messageBoxIsWideEnoughForItsCaption_data() {
        // The two short texts are the hard cases, since the text alone would not make the box wide
        // enough; the long one shows that a wide box passes as well.
        QTest::addColumn<QString>("text");
        QTest::newRow("Done !") << "Done !";
        QTest::newRow("Select Drive !") << "Select Drive !";
        QTest::newRow("a long message")
            << QString("Not everything was updated !\n") + QString(120, QChar('x'));
    }
    void messageBoxIsWideEnoughForItsCaption() {
        QFETCH(QString, text);
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        ModalAnswerer answerer;
        int width = 0;
        QString caption;
        QFont font;
        // The box can be measured only while it is open, so its width, title and font are copied
        // out here for the checks that follow ShowMessage().
        answerer.onMessage = [&](const ShownMessage& message) {
            QWidget* box = QApplication::activeModalWidget();
            width = box->width();
            caption = message.title;
            font = box->font();
        };
        dlg.ShowMessage(text.toStdString());
        QCOMPARE(answerer.Texts(), QStringList{text});
        QCOMPARE(caption, QString("RQ7_Update_Tool"));
        // The box's own font is not bold, so measuring with it unchanged would ask for too little
        // room.
        font.setBold(true);
        const QFontMetrics title(font);
        const int needed = title.horizontalAdvance(caption) + 2 * (2 * title.height());
        QVERIFY2(width >= needed, qPrintable(QString("%1 < %2").arg(width).arg(needed)));
    }
};

// Creates the QApplication that widgets need, then runs the slots. The moc file is included after
// it because a Q_OBJECT class defined in a .cpp has its generated code compiled in the same file.
QTEST_MAIN(MainDialogTest)
#include "test_main_dialog.moc"
