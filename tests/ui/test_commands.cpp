// The three commands run from their buttons on the real dialog, against the test server and
// card folders: messages, progress, input held back while they run, and a close that stops
// them.
#include <QLineEdit>
#include <QtTest>
#include <algorithm>
#include <chrono>

#include "card_fixture.h"
#include "rq7_update_tool_dlg.h"
#include "test_http_server.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
using namespace std::chrono_literals;
namespace res = rq7::res;
using rq7::testing::Bytes;
using rq7::testing::Gate;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::TemporariesBelow;
using rq7::testing::TestHttpServer;

namespace {

// Folder of the software files on the server. Routes are registered without a leading slash, but
// recorded request paths begin with one, so comparisons with Paths() have to add it.
constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";

QString RootOf(const TempCard& card) {
    return QString::fromStdString(card.Root().string());
}

// Keeps the order in which the server lists its requests. Where downloads overlap that order is
// not fixed, so such tests sort the list or only ask whether a path is contained.
QStringList Paths(const TestHttpServer& server) {
    QStringList paths;
    for (const auto& request : server.Requests()) {
        paths << QString::fromStdString(request.path);
    }
    return paths;
}

// The cast is unchecked: the id must belong to a push button of the dialog.
QPushButton& Button(CRQ7_Update_ToolDlg& dlg, int id) {
    return *static_cast<QPushButton*>(dlg.GetDlgItem(id));
}

// A click as the user makes it; the hidden Format button can only be pressed by the program.
void Press(CRQ7_Update_ToolDlg& dlg, int id) {
    QPushButton& button = Button(dlg, id);
    // A simulated mouse click needs a visible target, so the dialog must be shown before Press is
    // called. The command runs inside the click, and Press returns when it has ended; handlers and
    // timers that act during a command must therefore be set up first.
    if (button.isVisible()) {
        QTest::mouseClick(&button, Qt::LeftButton);
    } else {
        button.click();
    }
}

// Enabled states of the four controls and the safe-removal entry at one moment, so that a handler
// can note them during a command and the test can compare them later.
struct InputState {
    bool comboEnabled;
    bool manualsEnabled;
    bool softwareEnabled;
    bool formatEnabled;
    bool safeRemovalEnabled;
};

// Types into the drive field as a user does, over whatever it showed.
void TypeIntoField(CRQ7_Update_ToolDlg& dlg, const QString& text) {
    Combo(dlg).setFocus();
    // With everything selected, the first key replaces the old text. For an empty text there is no
    // key to type, so Backspace deletes the selection instead.
    Combo(dlg).lineEdit()->selectAll();
    if (text.isEmpty()) {
        QTest::keyClick(Combo(dlg).lineEdit(), Qt::Key_Backspace);
    } else {
        QTest::keyClicks(Combo(dlg).lineEdit(), text);
    }
}

// Asks for enabled, not visible, so the result also means something for the hidden Format button.
// It can be called from a message handler or timer while a command is under way.
InputState InputOf(CRQ7_Update_ToolDlg& dlg) {
    return {dlg.GetDlgItem(res::IDC_COMBO_DRIVE)->isEnabled(),
            dlg.GetDlgItem(res::IDC_UPDATE_MANUALS)->isEnabled(),
            dlg.GetDlgItem(res::IDC_UPDATE_SOFTWARE)->isEnabled(),
            dlg.GetDlgItem(res::IDC_FORMAT)->isEnabled(), SafeRemovalEntry(dlg).isEnabled()};
}

} // namespace

// Each test gets its own server, card folders and dialog. A command blocks the test in Press, so
// whatever must happen meanwhile is done by the answerer's handlers or by a short timer; card
// contents, requests and messages are compared afterwards.
class CommandsTest : public QObject {
    Q_OBJECT

    rq7::ClientSettings Settings(std::chrono::milliseconds stall = 5000ms) const {
        // Takes the address from the current server, so it may be called only once init() has run.
        // The pause between retries is cut to 10 ms to keep failing transfers quick.
        rq7::ClientSettings settings;
        settings.baseUrl = m_server->BaseUrl();
        // Tests that hold a download at a gate pass 20 s instead of the default 5 s, so that the
        // deliberate wait is not taken for a stalled connection.
        settings.stallTimeout = stall;
        settings.retryPause = 10ms;
        return settings;
    }

    std::unique_ptr<TestHttpServer> m_server;

private slots:
    // A new server starts with no routes and no requests, which the checks for an empty or exact
    // request list rely on. The global drive is cleared because it survives the dialog of the
    // previous test.
    void init() {
        rq7::TargetDrive.clear();
        m_server = std::make_unique<TestHttpServer>();
    }
    // Runs after a failed test too, when the locals of that test, the dialog among them, are
    // already destroyed.
    void cleanup() { m_server.reset(); }

    // The expected range shows how far a command gets before it asks for a drive: the software
    // update has already set its ten steps, whereas the other two leave the bar at 100.
    void everyCommandAsksForADriveFirst_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<int>("rangeAtMessage");
        QTest::newRow("Update RQ7 Software")
            << res::IDC_UPDATE_SOFTWARE << 10 * CRQ7_Update_ToolDlg::kProgressScale;
        QTest::newRow("Update RQ7 Manuals + Database") << res::IDC_UPDATE_MANUALS << 100;
        QTest::newRow("Format") << res::IDC_FORMAT << 100;
    }
    void everyCommandAsksForADriveFirst() {
        QFETCH(int, button);
        QFETCH(int, rangeAtMessage);
        TempCard card;
        const auto before = card.Snapshot();
        // The card is offered in the list but never chosen. One available card is not enough; the
        // user has to pick it.
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        int range = -1;
        // The range is read while the message is open, in the middle of the command, because the
        // value at that point is what the rows describe.
        answerer.onMessage = [&](const ShownMessage&) { range = Progress(dlg).maximum(); };
        dlg.show();
        Press(dlg, button);
        QCOMPARE(answerer.messages.size(), size_t(1));
        const ShownMessage& shown = answerer.messages.front();
        QCOMPARE(shown.text, QString("Select Drive !"));
        QCOMPARE(shown.title, QString("RQ7_Update_Tool"));
        QCOMPARE(shown.icon, QMessageBox::Warning);
        QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(range, rangeAtMessage);
        QCOMPARE(Progress(dlg).value(), 0);
        // No request and an unchanged card: the missing drive is noticed before anything is
        // fetched or written.
        QCOMPARE(Paths(*m_server), QStringList{});
        QVERIFY(card.Snapshot() == before);
        QVERIFY(dlg.isVisible());
    }

    void aDriveWithoutTheSerialFileIsTheWrongDrive_data() {
        QTest::addColumn<int>("button");
        QTest::newRow("Update RQ7 Software") << res::IDC_UPDATE_SOFTWARE;
        QTest::newRow("Update RQ7 Manuals + Database") << res::IDC_UPDATE_MANUALS;
        QTest::newRow("Format") << res::IDC_FORMAT;
    }
    void aDriveWithoutTheSerialFileIsTheWrongDrive() {
        QFETCH(int, button);
        // Created without the serial file that marks a card. The photo gives the folder some
        // content, so a command that deleted anything would change the snapshot.
        TempCard notACard(nullptr);
        notACard.Write("photo.jpg", "keep");
        const auto before = notACard.Snapshot();
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(notACard), ""}}), Settings());
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(notACard));
        Press(dlg, button);
        QCOMPARE(answerer.Texts(), QStringList{"Wrong Drive selected !"});
        QVERIFY(notACard.Snapshot() == before);
        QCOMPARE(Paths(*m_server), QStringList{});
    }

    // Card A chosen from the list, then B typed over it: every button checks B, and A stays
    // as it was; an emptied field is no drive at all.
    void theCardTypedIsTheCardChecked_data() {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("emptied");
        QTest::addColumn<QString>("message");
        // Makes two rows for each button, six in all. The row name may come from a temporary
        // string because newRow keeps its own copy.
        for (const auto& [name, id] :
             {std::pair{"Update RQ7 Software", res::IDC_UPDATE_SOFTWARE},
              std::pair{"Update RQ7 Manuals + Database", res::IDC_UPDATE_MANUALS},
              std::pair{"Format", res::IDC_FORMAT}}) {
            QTest::newRow((std::string(name) + ", B typed").c_str())
                << id << false << "Wrong Drive selected !";
            QTest::newRow((std::string(name) + ", field emptied").c_str())
                << id << true << "Select Drive !";
        }
    }
    void theCardTypedIsTheCardChecked() {
        QFETCH(int, button);
        QFETCH(bool, emptied);
        QFETCH(QString, message);
        // These files are really on offer, and A holds an old manual. A command that wrongly went
        // on with A would therefore change the card or leave requests behind, and not merely fail
        // for lack of data.
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\n");
        m_server->Serve("DATA/Instructions/a.pdf", Bytes(4000, 1));
        m_server->Serve(std::string(kFolder) + "security.yv5", Bytes(5000, 1));
        TempCard a;
        a.Write("Instructions/old.pdf", "old manual");
        const auto aBefore = a.Snapshot();
        TempCard b(nullptr); // no serial file: not a card
        const auto bBefore = b.Snapshot();
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(a), ""}, {RootOf(b), ""}}), Settings());
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(a));
        // B is typed with a space on either side. The command must still judge the folder B, and
        // the field must keep the spaces afterwards, as the last comparison checks.
        TypeIntoField(dlg, emptied ? QString() : " " + RootOf(b) + " ");
        Press(dlg, button);
        QCOMPARE(answerer.Texts(), QStringList{message});
        QVERIFY(a.Snapshot() == aBefore);
        QVERIFY(b.Snapshot() == bBefore);
        QCOMPARE(Paths(*m_server), QStringList{});
        // The field still shows what was typed, and the next command takes it again.
        QCOMPARE(Combo(dlg).currentText(), emptied ? QString() : " " + RootOf(b) + " ");
    }

    // A root typed that the list never offered is the card updated.
    void aCardTypedButNeverPickedIsUpdated() {
        const std::string security = Bytes(5000, 1);
        m_server->Serve(std::string(kFolder) + "security.yv5", security);
        m_server->Serve(std::string(kFolder) + "Resources.YV5", Bytes(5000, 2));
        m_server->Serve(std::string(kFolder) + "update.yv5", Bytes(5000, 3));
        TempCard listed;
        const auto listedBefore = listed.Snapshot();
        TempCard typed;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(listed), ""}}), Settings());
        ModalAnswerer answerer;
        dlg.show();
        // The list is opened and left with Escape, so nothing is picked and the typed text is the
        // only thing that names a drive.
        DropDown(dlg);
        CloseList(dlg, Qt::Key_Escape);
        TypeIntoField(dlg, RootOf(typed));
        Press(dlg, res::IDC_UPDATE_SOFTWARE);
        QCOMPARE(answerer.Texts(), QStringList{"Done !"});
        QVERIFY(typed.Read("security.yv5") == security);
        // The name changes on the way: the server offers update.yv5, the card receives update.YV5.
        // On a file system that distinguishes case these are two different names.
        QVERIFY(typed.Exists("update.YV5"));
        QVERIFY(listed.Snapshot() == listedBefore);
        QCOMPARE(Combo(dlg).currentText(), RootOf(typed));
    }

    void softwareUpdateFromItsButton() {
        const std::string security = Bytes(5000, 1);
        const std::string resources = Bytes(3 * 1024 * 1024, 2);
        const std::string update = Bytes(1001, 3);
        m_server->Serve(std::string(kFolder) + "security.yv5", security);
        m_server->Serve(std::string(kFolder) + "Resources.YV5", resources);
        m_server->Serve(std::string(kFolder) + "update.yv5", update);
        TempCard card;
        // Removable, so that the safe-removal entry would be offered outside the command.
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), "RQ7", true, -1, true}}), Settings());
        ModalAnswerer answerer;
        // Attached before the dialog is shown and the command starts, so that no movement of the
        // bar is missed.
        ProgressRecorder progress(Progress(dlg));
        QList<InputState> inputAtMessage;
        int rangeAtMessage = -1;
        // The message goes into the same record as the bar's movements, which makes their order
        // testable. The input states are taken here because the command has not returned yet.
        answerer.onMessage = [&](const ShownMessage& message) {
            progress.Message(message.text);
            inputAtMessage << InputOf(dlg);
            rangeAtMessage = Progress(dlg).maximum();
        };
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        // Checked beforehand, so that finding the entry disabled during the command proves
        // something.
        QVERIFY(SafeRemovalEntry(dlg).isEnabled());
        Press(dlg, res::IDC_UPDATE_SOFTWARE);

        // Positions count in units of kProgressScale. The message appears with the bar full at 10
        // of 10, and only after it is answered does the bar return to 0; the manuals update does
        // it the other way round.
        QCOMPARE(progress.Events(),
                 (QStringList{"pos 1", "pos 3", "pos 5", "pos 10", "message Done !", "pos 0"}));
        QCOMPARE(rangeAtMessage, 10 * CRQ7_Update_ToolDlg::kProgressScale);
        QCOMPARE(Progress(dlg).maximum(), 10 * CRQ7_Update_ToolDlg::kProgressScale);
        QVERIFY(card.Read("security.yv5") == security);
        QVERIFY(card.Read("Resources.YV5") == resources);
        QVERIFY(card.Read("update.YV5") == update);
        // The serial file and the three downloads: no temporary is left over.
        QCOMPARE(card.Snapshot().size(), size_t(4));
        // While the command ran, nothing took input; afterwards everything does again.
        QCOMPARE(inputAtMessage.size(), 1);
        const InputState during = inputAtMessage.front();
        QVERIFY(!during.comboEnabled && !during.manualsEnabled && !during.softwareEnabled &&
                !during.formatEnabled && !during.safeRemovalEnabled);
        const InputState after = InputOf(dlg);
        QVERIFY(after.comboEnabled && after.manualsEnabled && after.softwareEnabled &&
                after.formatEnabled && after.safeRemovalEnabled);
        QVERIFY(dlg.isVisible());
    }

    void manualsUpdateFromItsButton() {
        // The list has one path per line, ended by CR and LF, with folders separated by slashes.
        // The folders named in it need not exist on the card beforehand.
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n");
        const std::string a = Bytes(4000, 1);
        const std::string b = Bytes(2 * 1024 * 1024, 2);
        const std::string c = Bytes(1001, 3);
        m_server->Serve("DATA/Instructions/a.pdf", a);
        m_server->Serve("DATA/DB/b.db", b);
        m_server->Serve("DATA/c.txt", c);
        TempCard card;
        card.Write("Instructions/old.pdf", "old manual");
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        ProgressRecorder progress(Progress(dlg));
        int rangeAtMessage = -1;
        answerer.onMessage = [&](const ShownMessage& message) {
            progress.Message(message.text);
            rangeAtMessage = Progress(dlg).maximum();
        };
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        Press(dlg, res::IDC_UPDATE_MANUALS);

        // With three files the bar stands at 1 and 2 as each of the first two is done. After the
        // third it goes straight to 0, so position 3 is never recorded, and the message follows on
        // an empty bar.
        QCOMPARE(progress.Events(), (QStringList{"pos 1", "pos 2", "pos 0", "message Done !"}));
        QCOMPARE(rangeAtMessage, 3 * CRQ7_Update_ToolDlg::kProgressScale);
        // The full content of the card is compared. Instructions/old.pdf is missing from the map
        // on purpose: a manual that is not in the list must be gone after the update.
        const std::map<std::string, std::string> expected{{"serial.yv5", card.Read("serial.yv5")},
                                                          {"Instructions/a.pdf", a},
                                                          {"DB/b.db", b},
                                                          {"c.txt", c}};
        QVERIFY(card.Snapshot() == expected);
    }

    // The bar stands at 1 when DB/big.db starts and moves towards 2 by its bytes, held at a
    // quarter of them until the bar shows that quarter.
    void theBarMovesThroughALargeFileByItsBytes() {
        constexpr int K = CRQ7_Update_ToolDlg::kProgressScale;
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/big.db\r\nc.txt\r\n");
        m_server->Serve("DATA/Instructions/a.pdf", Bytes(4000, 1));
        const std::string big = Bytes(4 * 1024 * 1024, 2);
        const Gate gate;
        Route held{200, big};
        // A quarter of 4 MiB is 1 MiB. The first file has brought the bar to K, so the held
        // quarter of the second must show as K + K / 4.
        held.holdAt = big.size() / 4;
        held.hold = gate.Hold();
        m_server->Set("DATA/DB/big.db", held);
        m_server->Serve("DATA/c.txt", Bytes(2000, 3));
        TempCard card;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings(20s));
        ModalAnswerer answerer;
        ProgressRecorder progress(Progress(dlg));
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        bool quarterShown = false;
        QTimer opener;
        opener.setInterval(5);
        // Runs from the event loop while Press waits for the command. Both conditions are needed:
        // the server has reached the hold, and the bar has caught up with the bytes sent. Only
        // then is the gate opened and the rest let through.
        connect(&opener, &QTimer::timeout, &dlg, [&] {
            if (gate.TimesReached() > 0 && Progress(dlg).value() == K + K / 4) {
                quarterShown = true;
                opener.stop();
                gate.Open();
            }
        });
        opener.start();
        Press(dlg, res::IDC_UPDATE_MANUALS);

        QCOMPARE(answerer.Texts(), QStringList{"Done !"});
        QVERIFY(quarterShown);
        QVERIFY(card.Read("DB/big.db") == big);
        // From the file's position to the next, strictly rising and never on a position.
        const QList<int> values = progress.Values();
        // First appearance of each whole position. Requiring next to be greater than start + 1
        // demands at least one value in between, so a bar that jumps from file to file fails.
        const auto start = values.indexOf(K);
        const auto next = values.indexOf(2 * K);
        QVERIFY(start >= 0 && next > start + 1);
        for (auto i = start + 1; i < next; ++i) {
            QVERIFY2(values[i] > values[i - 1] && values[i] % K != 0,
                     qPrintable(QString::number(values[i])));
        }
        // The recorder's events list only whole positions; the steps within the file appear in
        // Values() alone.
        QCOMPARE(progress.Events(), (QStringList{"pos 1", "pos 2", "pos 0"}));
    }

    void markerFilesFromTheHiddenButton() {
        TempCard card;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        Press(dlg, res::IDC_FORMAT);
        QCOMPARE(answerer.Texts(), QStringList{}); // no closing message
        // The markers must exist and have no content.
        QVERIFY(card.Exists("F0.com") && card.Read("F0.com").empty());
        QVERIFY(card.Exists("F1.com") && card.Read("F1.com").empty());
    }

    // security.yv5 arrives whole and waits on the card as a temporary; Resources.YV5 is held
    // after a few bytes, so everything below happens while the download waits: the window
    // repaints, holds back an Enter (which would end the dialog at any other time), and stops
    // the command on Escape or the close box; the copy that arrived whole goes in place.
    void closingDuringADownloadStopsItAndKeepsTheCompleteCopy_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("close box") << "close box";
        QTest::newRow("Escape") << "Escape";
    }
    void closingDuringADownloadStopsItAndKeepsTheCompleteCopy() {
        QFETCH(QString, how);
        const std::string security = Bytes(5000, 1);
        m_server->Serve(std::string(kFolder) + "security.yv5", security);
        const Gate gate;
        // Only 2000 of the 200000 bytes are sent before the gate holds the transfer. This test
        // never opens the gate, so the command can end only by being stopped.
        Route held{200, Bytes(200000, 2)};
        held.holdAt = 2000;
        held.hold = gate.Hold();
        m_server->Set(std::string(kFolder) + "Resources.YV5", held);
        m_server->Serve(std::string(kFolder) + "update.yv5", Bytes(5000, 3));
        TempCard card;
        card.Write("security.yv5", "old security");
        auto expected = card.Snapshot();
        // The expected card is the old one with just security.yv5 replaced. Any other difference,
        // such as a partial Resources.YV5, makes the final comparison fail.
        expected["security.yv5"] = security;
        // One file after the other: Resources.YV5 asked for beside security.yv5 would reach its
        // gate before the refresh between the two files, which takes input.
        rq7::ClientSettings settings = Settings(20s);
        settings.connections = 1;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), settings);
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        Progress(dlg).setFocus(); // where Enter ends the dialog

        // Counts paint events and returns false, so that the bar still receives each event and
        // draws itself.
        struct PaintCounter : QObject {
            int count = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                count += event->type() == QEvent::Paint ? 1 : 0;
                return false;
            }
        } paints;
        Progress(dlg).installEventFilter(&paints);
        QList<InputState> inputDuring;
        bool waiting = false;
        QTimer closer;
        closer.setInterval(5);
        // Works in two phases. The first waits for the held download, then asks for a repaint and
        // presses Enter; the second waits until the repaint has happened and then closes. Closing
        // at once would not show that the window stays alive during a download.
        connect(&closer, &QTimer::timeout, &dlg, [&] {
            if (!waiting) {
                // Reaching the gate is not enough. The finished security.yv5 must also be on the
                // card as a temporary, because its move into place after the stop is what the test
                // is about.
                if (gate.TimesReached() > 0 && !TemporariesBelow(card.Root()).empty()) {
                    waiting = true;
                    inputDuring << InputOf(dlg);
                    // Reset just before update(), so that earlier paints do not count. update()
                    // merely schedules the repaint, which arrives in a later turn of the event
                    // loop.
                    paints.count = 0;
                    Progress(dlg).update();
                    QTest::keyClick(&Progress(dlg), Qt::Key_Return);
                }
                return;
            }
            if (paints.count == 0) {
                return;
            }
            // Stopped before closing, so that a later timeout cannot send a second close request.
            closer.stop();
            if (how == "Escape") {
                QTest::keyClick(&Progress(dlg), Qt::Key_Escape);
            } else {
                dlg.windowHandle()->close();
            }
        });
        closer.start();
        Press(dlg, res::IDC_UPDATE_SOFTWARE);

        // Shows that the first phase was reached, and guards the calls to front() below, which
        // need a non-empty list.
        QCOMPARE(inputDuring.size(), 1);
        QVERIFY(!inputDuring.front().comboEnabled && !inputDuring.front().softwareEnabled);
        QVERIFY(paints.count > 0);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(dlg.result(), int(QDialog::Rejected)); // not Accepted: the Enter was held back
        QCOMPARE(answerer.Texts(), QStringList{});
        QVERIFY(card.Snapshot() == expected); // no partial or temporary file either
        // The files after it may have been asked for ahead; none reached the card.
        QVERIFY(Paths(*m_server).contains("/UUU/FFFFFFFF00000001/security.yv5"));
    }

    void closingDuringAManualsDownloadKeepsTheCompleteCopies() {
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/b.db\r\nc.txt\r\n");
        const std::string a = Bytes(4000, 1);
        m_server->Serve("DATA/Instructions/a.pdf", a);
        const Gate gate;
        // b.db stays held after 2000 bytes, and the card has an old copy of it. The stop therefore
        // meets one finished file, one under way and one still to come.
        Route held{200, Bytes(200000, 2)};
        held.holdAt = 2000;
        held.hold = gate.Hold();
        m_server->Set("DATA/DB/b.db", held);
        m_server->Serve("DATA/c.txt", Bytes(1001, 3));
        TempCard card;
        card.Write("DB/b.db", "old db");
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings(20s));
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        QTimer closer;
        closer.setInterval(5);
        // Closed once b.db waits at the gate and a.pdf, which arrived whole, is on the card as
        // a temporary.
        bool temporary = false;
        connect(&closer, &QTimer::timeout, &dlg, [&] {
            if (gate.TimesReached() > 0 && !TemporariesBelow(card.Root()).empty()) {
                temporary = true;
                closer.stop();
                dlg.windowHandle()->close();
            }
        });
        closer.start();
        Press(dlg, res::IDC_UPDATE_MANUALS);

        QVERIFY(temporary);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(answerer.Texts(), QStringList{});
        // Only the first two paths are looked for. Whether c.txt was requested as well depends on
        // timing, so an exact list would fail now and then.
        const QStringList asked = Paths(*m_server);
        QVERIFY(asked.contains("/DATA/Instructions/a.pdf") && asked.contains("/DATA/DB/b.db"));
        // The copy complete before the stop is in place, the file under way keeps its old copy,
        // the one after it (perhaps asked for ahead) never comes to the card, and no temporary
        // is left anywhere.
        const auto after = card.Snapshot();
        QVERIFY(after.at("Instructions/a.pdf") == a);
        QVERIFY(after.at("DB/b.db") == "old db");
        QVERIFY(after.count("c.txt") == 0);
        // Goes through every name on the card, since a temporary could lie in any folder.
        for (const auto& [name, content] : after) {
            QVERIFY2(name.find(".tmp") == std::string::npos, name.c_str());
        }
    }

    void theAllCardsEntryIsThereOnlyWithTwoCards() {
        TempCard first;
        TempCard second;
        TempCard stick(nullptr);
        // One card and one stick without a serial file; the third value is given for the card
        // only. Two volumes give two entries, as one card does not bring the extra entry.
        std::vector<rq7::ui::Volume> volumes{{RootOf(first), "", true}, {RootOf(stick), ""}};
        CRQ7_Update_ToolDlg one(Volumes(volumes), Settings());
        one.show();
        DropDown(one);
        QCOMPARE(Combo(one).count(), 2);
        QVERIFY(!Combo(one).itemText(0).startsWith("All RQ7 cards"));
        CloseList(one, Qt::Key_Escape);

        // With a second card there are three volumes, and the entry for all cards comes first,
        // which makes four. Its number counts the cards, 2, and not the volumes.
        volumes.push_back({RootOf(second), "", true});
        CRQ7_Update_ToolDlg two(Volumes(volumes), Settings());
        two.show();
        DropDown(two);
        QCOMPARE(Combo(two).count(), 4);
        QCOMPARE(Combo(two).itemText(0), QStringLiteral("All RQ7 cards (2)"));
        CloseList(two, Qt::Key_Escape);
    }

    void theAllCardsEntryRunsEachButtonOnEveryCard() {
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/b.db\r\n");
        const std::string a = Bytes(4000, 1);
        const std::string b = Bytes(2 * 1024 * 1024, 2);
        m_server->Serve("DATA/Instructions/a.pdf", a);
        m_server->Serve("DATA/DB/b.db", b);
        TempCard first;
        TempCard second;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(first), "", true}, {RootOf(second), "", true}}),
                                Settings());
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, QStringLiteral("All RQ7 cards (2)"));
        Press(dlg, res::IDC_UPDATE_MANUALS);

        const QStringList cards = {RootOf(first), RootOf(second)};
        QStringList done;
        // The results of all cards are gathered in one message, one line for each in the order of
        // the volumes: the first root followed by ": Done !", a line break, then the second.
        for (const QString& root : cards) {
            done << root + ": Done !";
        }
        QCOMPARE(answerer.Texts(), QStringList{done.join("\n")});
        // Each file once, the list first; the files are in flight together, in either order.
        QStringList asked = Paths(*m_server);
        // The list is always asked for first and stays in front; only the downloads after it are
        // sorted. The check for an empty list is needed because begin() + 1 would otherwise lie
        // past the end.
        if (!asked.isEmpty()) {
            std::sort(asked.begin() + 1, asked.end());
        }
        // Three requests for two cards: each file is downloaded once and its content written to
        // both.
        QCOMPARE(asked,
                 (QStringList{"/DATA/FILELIST.TXT", "/DATA/DB/b.db", "/DATA/Instructions/a.pdf"}));
        for (const TempCard* card : {&first, &second}) {
            QVERIFY(card->Read("Instructions/a.pdf") == a);
            QVERIFY(card->Read("DB/b.db") == b);
        }

        // The markers too, on both, and one message for both.
        Press(dlg, res::IDC_FORMAT);
        // The choice of all cards still stands, so the command runs on both without a new pick.
        // Texts() keeps the earlier message, hence two. Unlike the same command on a single card,
        // which ends silently, this one reports the result for each card.
        QCOMPARE(answerer.Texts().size(), 2);
        QCOMPARE(answerer.Texts().back(), done.join("\n"));
        for (const TempCard* card : {&first, &second}) {
            QVERIFY(card->Exists("F0.com") && card->Exists("F1.com"));
        }
    }
};

QTEST_MAIN(CommandsTest)
#include "test_commands.moc"
