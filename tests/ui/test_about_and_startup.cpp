// The about box reached from the dialog's context menu, and the tool's start-up.
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QtTest>

#include "about_dlg.h"
#include "card_fixture.h"
#include "rq7_update_tool_app.h"
#include "rq7_update_tool_dlg.h"
#include "settings_file_rows.h"
#include "test_http_server.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
namespace res = rq7::res;

namespace {

// Gathers the texts of the labels at every depth below the dialog. A label that carries a pixmap
// is left out, so the icon does not count when the about test expects exactly three texts.
QStringList LabelTexts(QWidget& dialog) {
    QStringList texts;
    for (auto* label : dialog.findChildren<QLabel*>()) {
        if (label->pixmap().isNull()) {
            texts << label->text();
        }
    }
    return texts;
}

} // namespace

// Each test builds its own dialog or application object with a made-up list of volumes, and a
// ModalAnswerer plays the user for windows that block. Slots ending in _data supply the rows for
// the test of the same name.
class AboutAndStartupTest : public QObject {
    Q_OBJECT

private slots:
    // TargetDrive is a global that outlives the dialogs. Without this reset a drive chosen in one
    // test would still be selected when the next one starts.
    void init() { rq7::TargetDrive.clear(); }

    // Close stands in for the window manager's own entries; safe removal follows after a
    // separator, and the about entry comes last, after a separator of its own.
    void contextMenuEndsWithTheAboutEntryAfterASeparator() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        // sendEvent delivers the click before it returns, so the menu opens while MenuOpenedBy is
        // still running the lambda. The event carries the same point twice, in the dialog's own
        // coordinates and in those of the screen.
        const QStringList shown = MenuOpenedBy([&] {
            QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                    dlg.mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(&dlg, &click);
        });
        // The whole list is compared, so order, separators (written as "----") and the ampersands
        // that mark the shortcut letters are all fixed here. Texts with umlauts go through
        // fromUtf8 because the source holds them as UTF-8 bytes.
        QCOMPARE(shown,
                 (QStringList{QString::fromUtf8("&Schließen"), "----", "&Karte sicher entfernen",
                              "----", QString::fromUtf8("&Info über RQ7_Update_Tool...")}));
    }

    void aboutBoxClosesBackToAnUnchangedDialog_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("OK") << "OK";
        QTest::newRow("Escape") << "Escape";
        QTest::newRow("close box") << "close box";
    }
    void aboutBoxClosesBackToAnUnchangedDialog() {
        QFETCH(QString, how);
        CRQ7_Update_ToolDlg dlg(Volumes({{"/media/C", ""}, {"/media/D", ""}}));
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        ChooseDrive(dlg, "/media/D");
        // Range and value are set by hand, 4 of 10, so that a reset of the bar by the about box
        // would show in the comparisons at the end. The chosen drive and the field's text are
        // noted for the same purpose.
        Progress(dlg).setRange(0, 10);
        Progress(dlg).setValue(4);
        const QString field = Combo(dlg).currentText();

        ModalAnswerer answerer;
        QString caption;
        QStringList texts;
        bool iconShown = false;
        bool okIsDefault = false;
        // Runs while trigger() below is still waiting for the box to close. What it sees is copied
        // into locals and compared after the box is gone, since a failed check inside the lambda
        // would leave only the lambda, with the box still open.
        answerer.onOther = [&](QWidget* modal) {
            auto* about = qobject_cast<CAboutDlg*>(modal);
            QVERIFY(about != nullptr);
            caption = about->windowTitle();
            texts = LabelTexts(*about);
            for (auto* label : about->findChildren<QLabel*>()) {
                iconShown = iconShown || !label->pixmap().isNull();
            }
            auto& ok = Named<QPushButton>(*about, "okButton");
            okIsDefault = ok.isDefault() && ok.text() == "OK";
            // The loop accepts a pixmap on any label; this step narrows it to the label named
            // programIcon, which must have one itself.
            iconShown = iconShown && !Named<QLabel>(*about, "programIcon").pixmap().isNull();
            if (how == "OK") {
                QTest::mouseClick(&ok, Qt::LeftButton);
            } else if (how == "Escape") {
                QTest::keyClick(about, Qt::Key_Escape);
            } else {
                // Closes through the native window handle, the way a close request from the window
                // manager arrives, and not through a button or key of the dialog.
                about->windowHandle()->close();
            }
        };
        // The answerer has to be in place before this call, because the about box is opened,
        // examined and closed inside it.
        Named<QAction>(*dlg.GetSystemMenu(), "aboutEntry").trigger();

        QCOMPARE(caption, QString::fromUtf8("Info über RQ7_Update_Tool"));
        QVERIFY(texts.contains("RQ7_Update_Tool, Version 1.2"));
        QCOMPARE(texts.size(), 3); // name and version, copyright, maker
        QVERIFY(iconShown);
        QVERIFY(okIsDefault);
        QVERIFY(dlg.isVisible());
        QCOMPARE(QString::fromStdString(rq7::TargetDrive), QString("/media/D"));
        QCOMPARE(Combo(dlg).currentText(), field);
        QCOMPARE(Progress(dlg).value(), 4);
        QCOMPARE(Progress(dlg).maximum(), 10);
    }

    // The first callback reports failure, so start-up must stop after one warning. InitInstance
    // returns false here just as it does after a normal run, so the message list and the two flags
    // are what tell the cases apart.
    void aNetworkLayerThatFailsShowsString103AndNoDialog() {
        bool cleanedUp = false;
        CRQ7_Update_ToolApp app([] { return false; }, [&] { cleanedUp = true; }, Volumes({}));
        ModalAnswerer answerer;
        bool dialogShown = false;
        // Closes whatever window might open, so that an unexpected dialog fails the check on
        // dialogShown and does not leave the test waiting for someone to close it.
        answerer.onOther = [&](QWidget* modal) {
            dialogShown = true;
            modal->close();
        };
        QCOMPARE(app.InitInstance(), false);
        QCOMPARE(answerer.messages.size(), size_t(1));
        QCOMPARE(answerer.messages.front().text,
                 QString("Fehler beim Initialisieren der Windows-Sockets."));
        QCOMPARE(answerer.messages.front().icon, QMessageBox::Warning);
        QCOMPARE(answerer.messages.front().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!dialogShown);
        // Clean-up belongs to a start-up that succeeded; after a failed one the second callback
        // must not run.
        QVERIFY(!cleanedUp);
    }

    void startUpRunsTheMainDialogModallyAndEndsWhenItCloses() {
        int startups = 0;
        int cleanups = 0;
        CRQ7_Update_ToolApp app(
            [&] {
                ++startups;
                return true;
            },
            [&] { ++cleanups; }, Volumes({{"/media/C", ""}}));
        ModalAnswerer answerer;
        QString caption;
        bool modal = false;
        // Starts at a value that no count can have: if the handler never ran, the comparison with
        // 0 below would fail.
        int cleanupsWhileShown = -1;
        int focusedControl = 0;
        answerer.onOther = [&](QWidget* window) {
            auto* dlg = qobject_cast<CRQ7_Update_ToolDlg*>(window);
            QVERIFY(dlg != nullptr);
            caption = dlg->windowTitle();
            modal = dlg->isModal();
            // Read while the dialog is open. Together with the final count of 1 it shows that
            // clean-up waits until the dialog has closed and then runs once.
            cleanupsWhileShown = cleanups;
            focusedControl = ControlOf(dlg->focusWidget());
            dlg->windowHandle()->close();
        };
        QCOMPARE(app.InitInstance(), false);
        QCOMPARE(caption, QString("RQ7_Update_Tool 1.2"));
        QVERIFY(modal);
        QCOMPARE(focusedControl, res::IDC_COMBO_DRIVE);
        QCOMPARE(startups, 1);
        QCOMPARE(cleanupsWhileShown, 0);
        QCOMPARE(cleanups, 1);
        QVERIFY(answerer.messages.empty());
        QCOMPARE(QApplication::applicationName(), QString("RQ7_Update_Tool"));
        QCOMPARE(QApplication::applicationVersion(), QString("1.1.0.1"));
    }

    // The settings file names the server the window's commands use; a file with a line that
    // cannot be used is named with that line before the window opens, and ignored, and so is
    // a file that is no few lines of text (read without blocking: a FIFO must not hold the
    // window).
    void startUpReadsTheSettingsFile_data() {
        QTest::addColumn<int>("row"); // -1 and -2: a good and a bad file; else of the table
        QTest::newRow("its server is used") << -1;
        QTest::newRow("a bad line is named") << -2;
        // The remaining rows come from a shared table. Only the index travels through the int
        // column, and the test looks the entry up again by it.
        const auto rows = rq7::testing::SettingsFileRows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QTest::newRow(rows[i].what) << static_cast<int>(i);
        }
    }
    void startUpReadsTheSettingsFile() {
        QFETCH(int, row);
        // Stands for the server named in the settings file. It offers the three files of a
        // software update, so a run that really uses it leaves three requests.
        rq7::testing::TestHttpServer server;
        const std::string folder = "UUU/FFFFFFFF00000001/";
        server.Serve(folder + "security.yv5", rq7::testing::Bytes(5000, 1));
        server.Serve(folder + "Resources.YV5", rq7::testing::Bytes(5000, 2));
        server.Serve(folder + "update.yv5", rq7::testing::Bytes(5000, 3));
        // Built with nullptr, this folder has no serial file and serves as the configuration
        // directory; the second one is a real card for the update.
        const rq7::testing::TempCard config(nullptr);
        const rq7::testing::TempCard card;
        const std::string path = config.Root().string() + "/rq7-update/rq7-update.conf";
        QString problem;
        bool used = true;
        // Row -1 writes a single server line and is used. Row -2 adds "sever=x" as the second
        // line, so the expected message is the path followed by ":2:" and the unknown name, and
        // the file is not used.
        if (row < 0) {
            rq7::testing::WriteFile(path, "server=" + server.BaseUrl() + "\n" +
                                              (row == -2 ? "sever=x\n" : ""));
            used = row == -1;
            problem = used ? QString()
                           : QString::fromStdString(path) +
                                 ":2: unknown setting \"sever\"; the file is ignored";
        } else {
            // For a table row the entry itself creates the file, says whether it is usable and
            // supplies the expected problem text.
            const auto odd = rq7::testing::SettingsFileRows().at(static_cast<std::size_t>(row));
            odd.make(path, server.BaseUrl());
            used = odd.used;
            problem =
                QString::fromStdString(rq7::testing::SettingsProblem(odd, path, server.BaseUrl()));
        }
        // Set before the application object exists, so that start-up finds the test's file. It is
        // unset right after InitInstance and before the checks, because a failing check returns at
        // once and would leave the variable set for later tests.
        qputenv("XDG_CONFIG_HOME", QByteArray(config.Root().c_str()));
        const QString root = QString::fromStdString(card.Root().string());
        CRQ7_Update_ToolApp app([] { return true; }, [] {}, Volumes({{root, ""}}));
        ModalAnswerer answerer;
        // The window pointer is captured by value in the inner lambda, since that one runs after
        // this handler has returned and its parameter is gone. The other captures are locals of
        // the test, which live until InitInstance is done.
        answerer.onOther = [&](QWidget* window) {
            // Run from the dialog's own loop, so that the answerer is free to answer the
            // command's message box.
            QTimer::singleShot(0, window, [&, window] {
                auto& dlg = *qobject_cast<CRQ7_Update_ToolDlg*>(window);
                ChooseDrive(dlg, root);
                Named<QPushButton>(dlg, "updateSoftwareButton").click();
                dlg.windowHandle()->close();
            });
        };
        app.InitInstance();
        qunsetenv("XDG_CONFIG_HOME");
        // For a usable file the exact list also proves that no problem was reported. Otherwise
        // only the first message is compared, as the command may add its own; value(0) gives an
        // empty string if there was none, so the check fails without reading past the end.
        if (used) {
            QCOMPARE(answerer.Texts(), QStringList{"Done !"});
            QCOMPARE(server.Requests().size(), size_t(3));
        } else {
            QCOMPARE(answerer.Texts().value(0), problem);
            QVERIFY(server.Requests().empty()); // the built-in server, not the file's
        }
    }
};

// Supplies main() with an application object and runs the slots. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(AboutAndStartupTest)
#include "test_about_and_startup.moc"
