// The drive field: the list rebuilt from the volumes at each drop-down, RQ7 cards first and
// marked, and the chosen drive always what the field shows, however its text got there.
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "card_fixture.h"
#include "rq7_update_tool_dlg.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
using rq7::testing::TempCard;
using rq7::ui::DriveComboBox;
using rq7::ui::Volume;

namespace {

QStringList Entries(CRQ7_Update_ToolDlg& dlg) {
    QStringList entries;
    for (int row = 0; row < Combo(dlg).count(); ++row) {
        entries << Combo(dlg).itemText(row);
    }
    return entries;
}

QString Field(CRQ7_Update_ToolDlg& dlg) {
    return Combo(dlg).lineEdit()->text();
}

QString Target() {
    return QString::fromStdString(rq7::TargetDrive);
}

void TypeIntoField(CRQ7_Update_ToolDlg& dlg, const QString& text) {
    Combo(dlg).setFocus();
    Combo(dlg).lineEdit()->selectAll();
    QTest::keyClicks(Combo(dlg).lineEdit(), text);
}

} // namespace

class DriveSelectorTest : public QObject {
    Q_OBJECT

private slots:
    void init() { rq7::TargetDrive.clear(); }
    void cleanup() { QLocale::setDefault(QLocale::system()); }

    // Whatever order the lister gives them in: the cards first, each group by root, a card
    // marked with its label and size (decimal units, one decimal in the user's notation),
    // every other volume with what is known of it.
    void listShowsTheCardsFirstAndMarkedThenTheOtherVolumes_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("cardSize");
        QTest::addColumn<QString>("stickSize");
        QTest::newRow("de_DE") << "de_DE" << QString::fromUtf8("7,9 GB") << "16,0 GB";
        QTest::newRow("en_US") << "en_US"
                               << "7.9 GB"
                               << "16.0 GB";
    }
    void listShowsTheCardsFirstAndMarkedThenTheOtherVolumes() {
        QFETCH(QString, locale);
        QFETCH(QString, cardSize);
        QFETCH(QString, stickSize);
        QLocale::setDefault(QLocale(locale));
        const qint64 eightGb = 7948206080; // what an "8 GB" card holds
        Volume stick{"/media/anna/STICK", "STICK", false, 16000000000, true};
        Volume unnamed{"/media/anna/1234-ABCD", "", false, -1, true};
        Volume card{"/media/anna/RQ7CARD", "RQ7CARD", true, eightGb, true};
        Volume bareCard{"/mnt/card", "", true, -1, false};
        CRQ7_Update_ToolDlg dlg(Volumes({stick, card, unnamed, bareCard}));
        dlg.show();
        QCOMPARE(Combo(dlg).count(), 0); // empty until the first drop-down
        DropDown(dlg);
        // Two cards: the entry for both of them comes first.
        QCOMPARE(Entries(dlg), (QStringList{"All RQ7 cards (2)", "/media/anna/RQ7CARD", "/mnt/card",
                                            "/media/anna/1234-ABCD", "/media/anna/STICK"}));
        const QAbstractItemModel& model = *Combo(dlg).model();
        QVERIFY(model.index(0, 0).data(DriveComboBox::kAllCardsRole).toBool());
        QCOMPARE(model.index(1, 1).data().toString(), "RQ7 card: RQ7CARD, " + cardSize);
        QCOMPARE(model.index(2, 1).data().toString(), QString("RQ7 card"));
        QCOMPARE(model.index(3, 1).data().toString(), QString());
        QCOMPARE(model.index(4, 1).data().toString(), "STICK, " + stickSize);
        for (int row = 1; row < 5; ++row) {
            const bool isCard = row < 3;
            QVERIFY(!model.index(row, 0).data(DriveComboBox::kAllCardsRole).toBool());
            QCOMPARE(model.index(row, 0).data(DriveComboBox::kRq7CardRole).toBool(), isCard);
            QCOMPARE(model.index(row, 0).data(Qt::FontRole).value<QFont>().bold(), isCard);
            QCOMPARE(!model.index(row, 1).data(Qt::DecorationRole).value<QIcon>().isNull(), isCard);
        }
        // Nothing is chosen for the user on the first drop-down.
        QCOMPARE(Combo(dlg).currentIndex(), -1);
        QCOMPARE(Field(dlg), QString());
        CloseList(dlg, Qt::Key_Escape);
        QCOMPARE(Target(), QString());
    }

    // The field is narrower than a long root; its tool tip shows the root whole, however the
    // text got there.
    void fieldShowsTheWholeRootAsItsToolTip() {
        const QString longRoot = "/media/anna/RQ7 card of the workshop van, second slot";
        CRQ7_Update_ToolDlg dlg(Volumes({{"/media/C", ""}, {longRoot, "RQ7CARD", true}}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QVERIFY(Combo(dlg).lineEdit()->fontMetrics().horizontalAdvance(longRoot) >
                Combo(dlg).lineEdit()->width());
        ChooseDrive(dlg, longRoot);
        QCOMPARE(Combo(dlg).toolTip(), longRoot);
        Combo(dlg).setFocus();
        QTest::keyClick(&Combo(dlg), Qt::Key_Down); // the next entry, list closed
        QCOMPARE(Combo(dlg).toolTip(), QString("/media/C"));
        TypeIntoField(dlg, "/media/typed");
        QCOMPARE(Combo(dlg).toolTip(), QString("/media/typed"));
    }

    void listIsRebuiltAtEveryDropDown() {
        auto present = std::make_shared<std::vector<rq7::ui::Volume>>(
            std::vector<rq7::ui::Volume>{{"/media/C", ""}, {"/media/D", ""}});
        CRQ7_Update_ToolDlg dlg([present] { return *present; });
        dlg.show();
        ChooseDrive(dlg, "/media/D");
        *present = {{"/media/E", ""}, {"/media/F", ""}};
        DropDown(dlg);
        QCOMPARE(Entries(dlg), (QStringList{"/media/E", "/media/F"}));
        // A drive that has gone cannot be chosen again, but stays chosen.
        CloseList(dlg, Qt::Key_Escape);
        QCOMPARE(Target(), QString("/media/D"));
    }

    // The focus stays in the field after a pick: Tab goes on to the Manuals button, and
    // Enter still ends the dialog, as the default button's.
    void closeUpTakesTheEntryAndKeepsTheFocusInTheField() {
        CRQ7_Update_ToolDlg dlg(Volumes({{"/media/C", ""}, {"/media/D", ""}, {"/media/E", ""}}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        ChooseDrive(dlg, "/media/E");
        QCOMPARE(Target(), QString("/media/E"));
        QCOMPARE(Field(dlg), QString("/media/E"));
        QCOMPARE(dlg.focusWidget(), &Combo(dlg));
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Tab);
        QVERIFY(dlg.focusWidget() != nullptr);
        QCOMPARE(dlg.focusWidget()->objectName(), QString("updateManualsButton"));
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(dlg.focusWidget(), &Combo(dlg));

        // Choosing in the open list with the keyboard, as a user does.
        DropDown(dlg);
        QCOMPARE(Combo(dlg).view()->currentIndex().row(), 2);
        QTest::keyClick(Combo(dlg).view(), Qt::Key_Up);
        CloseList(dlg, Qt::Key_Return);
        QCOMPARE(Target(), QString("/media/D"));
        QCOMPARE(dlg.focusWidget(), &Combo(dlg));
        QVERIFY(dlg.isVisible());
        QTest::keyClick(dlg.focusWidget(), Qt::Key_Return); // the list is closed now
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }

    void selectionChangeChoosesTheDriveShown() {
        TempCard first;
        TempCard second;
        std::vector<rq7::ui::Volume> volumes{{QString::fromStdString(first.Root().string()), ""},
                                             {QString::fromStdString(second.Root().string()), ""}};
        std::sort(volumes.begin(), volumes.end(),
                  [](const auto& a, const auto& b) { return a.rootPath < b.rootPath; });
        CRQ7_Update_ToolDlg dlg(Volumes(volumes));
        ModalAnswerer answerer;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        ChooseDrive(dlg, volumes[0].rootPath);
        Combo(dlg).setFocus();
        QTest::keyClick(&Combo(dlg), Qt::Key_Down); // list closed
        QCOMPARE(Field(dlg), volumes[1].rootPath);
        QCOMPARE(Target(), volumes[1].rootPath);

        // The marker command writes to the drive the field shows.
        Named<QPushButton>(dlg, "formatButton").click();
        QCOMPARE(answerer.Texts(), QStringList{});
        const TempCard& shown = volumes[1].rootPath.toStdString() == first.Root() ? first : second;
        const TempCard& left = &shown == &first ? second : first;
        QVERIFY(shown.Exists("F0.com") && shown.Exists("F1.com"));
        QVERIFY(!left.Exists("F0.com") && !left.Exists("F1.com"));
    }

    void typedTextIsTheDriveAndTheDropDownCompletesIt_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("whileTyped"); // the drive once typed
        QTest::addColumn<QString>("selected");   // by the drop-down; empty for none
        QTest::addColumn<QString>("target");     // after closing the list with Escape
        QTest::newRow("whole root") << "/media/D2"
                                    << "/media/D2"
                                    << "/media/D2"
                                    << "/media/D2";
        QTest::newRow("prefix takes the first match") << "/media/D"
                                                      << "/media/D"
                                                      << "/media/D1"
                                                      << "/media/D1";
        QTest::newRow("case as typed") << "/media/d"
                                       << "/media/d"
                                       << "/media/d"
                                       << "/media/d";
        QTest::newRow("no match keeps the text") << "/nowhere"
                                                 << "/nowhere"
                                                 << ""
                                                 << "/nowhere";
        QTest::newRow("blanks at either end are dropped") << "  /srv/my card "
                                                          << "/srv/my card"
                                                          << ""
                                                          << "/srv/my card";
    }
    void typedTextIsTheDriveAndTheDropDownCompletesIt() {
        QFETCH(QString, typed);
        QFETCH(QString, whileTyped);
        QFETCH(QString, selected);
        QFETCH(QString, target);
        CRQ7_Update_ToolDlg dlg(
            Volumes({{"/media/C", ""}, {"/media/D1", ""}, {"/media/D2", ""}, {"/media/d", ""}}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        ChooseDrive(dlg, "/media/C");
        TypeIntoField(dlg, typed);
        QCOMPARE(Target(), whileTyped);
        QTest::keyClick(Combo(dlg).lineEdit(), Qt::Key_Tab); // leaves the field
        QCOMPARE(Target(), whileTyped);

        DropDown(dlg);
        QCOMPARE(Combo(dlg).currentText(), selected.isEmpty() ? typed : selected);
        if (!selected.isEmpty()) {
            QCOMPARE(Combo(dlg).currentIndex(), Combo(dlg).findText(selected));
        }
        CloseList(dlg, Qt::Key_Escape);
        QCOMPARE(Target(), target);
    }

    // Typing keeps the dialog's keys: Enter in the field ends the dialog as before, and an
    // emptied field is no drive.
    void enterInTheTypedFieldStillEndsTheDialog() {
        CRQ7_Update_ToolDlg dlg(Volumes({{"/media/C", ""}}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        ChooseDrive(dlg, "/media/C");
        Combo(dlg).setFocus();
        Combo(dlg).lineEdit()->selectAll();
        QTest::keyClick(Combo(dlg).lineEdit(), Qt::Key_Backspace);
        QCOMPARE(Field(dlg), QString());
        QCOMPARE(Target(), QString());
        QTest::keyClicks(Combo(dlg).lineEdit(), "/media/X");
        QCOMPARE(Target(), QString("/media/X"));
        QTest::keyClick(Combo(dlg).lineEdit(), Qt::Key_Return);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(DriveSelectorTest)
#include "test_drive_selector.moc"
