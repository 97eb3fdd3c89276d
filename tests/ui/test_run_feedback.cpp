// The window for every user: its names for a screen reader, where the focus is, the numbers
// of a long run, a closing message whose whole account can be kept, the log, and a desktop
// notification for a run that ends unseen.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTextEdit>
#include <QThread>
#include <QtTest>
#include <chrono>
#include <mutex>

#include "card_fixture.h"
#include "rq7_update_tool_dlg.h"
#include "run_log.h"
#include "string_table.h"
#include "test_http_server.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
using namespace std::chrono_literals;
namespace res = rq7::res;
using rq7::testing::Bytes;
using rq7::testing::Gate;
using rq7::testing::Route;
using rq7::testing::TempCard;
using rq7::testing::TestHttpServer;

namespace {

QString RootOf(const TempCard& card) {
    return QString::fromStdString(card.Root().string());
}

QString AccessibleText(QWidget* widget, QAccessible::Text kind) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible == nullptr ? QString() : accessible->text(kind);
}

// What a notification service is sent: it stands in for the desktop's on a bus of the test's
// own, and answers from a thread of its own, since the window waits for the answer.
class NotificationStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList Received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        std::lock_guard lock(m_mutex);
        m_received << appName + QStringLiteral(" | ") + summary + QStringLiteral(" | ") + body;
        return static_cast<uint>(m_received.size());
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_received;
};

} // namespace

class RunFeedbackTest : public QObject {
    Q_OBJECT

    rq7::ClientSettings Settings() const {
        rq7::ClientSettings settings;
        settings.baseUrl = m_server->BaseUrl();
        settings.stallTimeout = 20s;
        settings.retryPause = 10ms;
        return settings;
    }

    std::unique_ptr<TestHttpServer> m_server;
    QProcess m_bus;
    QThread m_serviceThread;
    NotificationStandIn* m_standIn = nullptr;

private slots:
    void initTestCase() {
        // A session bus of the test's own, started before the window first asks for one.
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) {
            return; // the notification case says so when it runs
        }
        m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                             QStringLiteral("--print-address")});
        if (!m_bus.waitForReadyRead(10000)) {
            return;
        }
        const QByteArray address = m_bus.readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        QDBusConnection service =
            QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("standIn"));
        m_standIn = new NotificationStandIn;
        m_standIn->moveToThread(&m_serviceThread);
        m_serviceThread.start();
        if (!service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_standIn,
                                    QDBusConnection::ExportAllSlots) ||
            !service.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
            qWarning("the notification stand-in could not register");
        }
    }
    void cleanupTestCase() {
        m_serviceThread.quit();
        m_serviceThread.wait();
        delete m_standIn;
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate();
            m_bus.waitForFinished(5000);
        }
    }
    void init() {
        rq7::TargetDrive.clear();
        m_server = std::make_unique<TestHttpServer>();
    }
    void cleanup() { m_server.reset(); }

    // The field is named by its label, the bar has a name of its own, and the menu's entries
    // each have a mnemonic. The focus is visible where it starts: in the field.
    void aScreenReaderHearsTheFieldsLabelAndTheBarsName() {
        CRQ7_Update_ToolDlg dlg(Volumes({}));
        dlg.show();
        auto& label = Named<QLabel>(dlg, "driveLabel");
        QCOMPARE(label.buddy(), &Combo(dlg));
        QCOMPARE(AccessibleText(&Combo(dlg), QAccessible::Name), QString("RQ7 Drive Letter"));
        QCOMPARE(AccessibleText(Combo(dlg).lineEdit(), QAccessible::Name),
                 QString("RQ7 Drive Letter"));
        QCOMPARE(AccessibleText(&Progress(dlg), QAccessible::Name), QString("Update progress"));
        QCOMPARE(AccessibleText(&Progress(dlg), QAccessible::Value), QString("0 %"));
        QCOMPARE(dlg.focusWidget(), &Combo(dlg));
        for (QAction* action : dlg.GetSystemMenu()->actions()) {
            QVERIFY2(action->isSeparator() || action->text().contains(QLatin1Char('&')),
                     qPrintable(action->text()));
        }
    }

    // While DB/big.db is held at a quarter: the bar's text and its accessible value say the
    // file, its bytes of its size, the run's bytes, and once some time has passed the speed
    // and the time left; the focus is on the bar, which holds it during the run. At the end
    // the text is gone and the focus is back in the field.
    void aLongRunShowsItsNumbersOnTheBar() {
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\nDB/big.db\r\nc.txt\r\n");
        m_server->Serve("DATA/Instructions/a.pdf", Bytes(4000, 1));
        const std::string big = Bytes(4 * 1024 * 1024, 2);
        const Gate gate;
        Route held{200, big};
        held.holdAt = 1024 * 1024;
        held.hold = gate.Hold();
        m_server->Set("DATA/DB/big.db", held);
        m_server->Serve("DATA/c.txt", Bytes(2000, 3));
        TempCard card;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        bool numbersWithTheBox = true;
        answerer.onMessage = [&](const ShownMessage&) {
            numbersWithTheBox = Progress(dlg).isTextVisible();
        };
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        QString during;
        QString valueDuring;
        QWidget* focusDuring = nullptr;
        QTimer watcher;
        watcher.setInterval(20);
        QElapsedTimer held_for;
        connect(&watcher, &QTimer::timeout, &dlg, [&] {
            if (gate.TimesReached() == 0) {
                return;
            }
            if (!held_for.isValid()) {
                held_for.start();
            }
            const QString text = Progress(dlg).text();
            if ((text.contains(QStringLiteral(" left")) || held_for.elapsed() > 10000) &&
                text.startsWith(QStringLiteral("DB/big.db: 1.0 MiB of 4.0 MiB"))) {
                during = text;
                valueDuring = AccessibleText(&Progress(dlg), QAccessible::Value);
                focusDuring = dlg.focusWidget();
                watcher.stop();
                gate.Open();
            }
        });
        watcher.start();
        Press(dlg);

        QCOMPARE(answerer.Texts(), QStringList{"Done !"});
        const QRegularExpression line(QStringLiteral(
            "^DB/big\\.db: 1\\.0 MiB of 4\\.0 MiB, file 2 of 3, "
            "([0-9.]+ (KiB|MiB) in all, )?[0-9.]+ (B|KiB|MiB)/s, [0-9]+ (s|min [0-9]+ s) "
            "left$"));
        QVERIFY2(line.match(during).hasMatch(), qPrintable(during));
        QCOMPARE(valueDuring, during);
        QCOMPARE(focusDuring, &Progress(dlg));
        QVERIFY(!numbersWithTheBox);
        QVERIFY(!Progress(dlg).isTextVisible());
        QCOMPARE(Progress(dlg).accessibleDescription(), QString());
        // Back on the button that was pressed, the bar no longer taking it.
        QCOMPARE(dlg.focusWidget(), dlg.GetDlgItem(res::IDC_UPDATE_MANUALS));
        QCOMPARE(Progress(dlg).focusPolicy(), Qt::NoFocus);
        QCOMPARE(AccessibleText(&Progress(dlg), QAccessible::Value), QString("0 %"));
    }

    // More failures than the box lists: the box keeps its limit, its details hold every file
    // with its reason, a shared one said once, and where the log is; the text can be selected.
    // The run's account is in the log too.
    void theDetailsHoldTheWholeAccountOfAFailedRun() {
        std::string list = "Instructions/a.pdf\r\n";
        for (int i = 1; i <= 12; ++i) {
            list += "DB/gone" + std::to_string(i) + ".db\r\n";
        }
        m_server->Serve("DATA/FILELIST.TXT", list);
        m_server->Set("DATA/Instructions/a.pdf", Route{500, "broken"});
        TempCard card;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        QString details;
        bool selectable = false;
        answerer.onMessage = [&](const ShownMessage&) {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box != nullptr);
            details = box->detailedText();
            for (auto* edit : box->findChildren<QTextEdit*>()) {
                selectable = selectable || (edit->isReadOnly() && edit->textInteractionFlags() &
                                                                      Qt::TextSelectableByKeyboard);
            }
        };
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        Press(dlg);

        const QString server = QString::fromStdString(m_server->BaseUrl());
        const QString notFound =
            QStringLiteral("not found on the server %1 (HTTP 404)").arg(server);
        QCOMPARE(answerer.messages.size(), std::size_t{1});
        const QStringList box = answerer.messages.front().text.split(QLatin1Char('\n'));
        QCOMPARE(box.size(), 12);
        QCOMPARE(box.front(), QString("Not everything was updated !"));
        QCOMPARE(box[2], QStringLiteral("DB/gone1.db: ") + notFound);
        QCOMPARE(box.back(), QString("... and 3 more"));
        QStringList whole{"Not everything was updated !",
                          QStringLiteral("Instructions/a.pdf: the server %1 answered with an "
                                         "error (HTTP 500)")
                              .arg(server),
                          notFound + QLatin1Char(':')};
        for (int i = 1; i <= 12; ++i) {
            whole << QStringLiteral("DB/gone%1.db").arg(i);
        }
        const QString log = QString::fromStdString(rq7::RunLogPath());
        QCOMPARE(details, whole.join(QLatin1Char('\n')) + QStringLiteral("\n\n") +
                              QString::fromUtf8(res::kStrLogAt) + log + QLatin1Char('.'));
        QVERIFY(selectable);
        const std::string logged = rq7::testing::ReadFile(log.toStdString());
        const std::string entry = "cards: " + card.Root().string() +
                                  "\nserver: " + m_server->BaseUrl() +
                                  "\n  Not everything was updated !\n";
        QVERIFY(logged.find(entry) != std::string::npos);
        QVERIFY(logged.find("\n  DB/gone12.db\n") != std::string::npos);
    }

    // A run that ends while another window is the active one: its result goes to the desktop
    // in one line, and the window asks for attention; one that ends in view sends nothing.
    void aRunThatEndsUnseenIsANotification() {
        if (m_standIn == nullptr) {
            QSKIP("no dbus-daemon for a session bus of the test's own (Debian package dbus)");
        }
        m_server->Serve("DATA/FILELIST.TXT", "Instructions/a.pdf\r\n");
        m_server->Set("DATA/Instructions/a.pdf", Route{404, "gone"});
        TempCard card;
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), Settings());
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        // The offscreen platform leaves the closed list's popup the active window.
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        const QStringList before = m_standIn->Received(); // earlier cases' windows
        Press(dlg);
        QCOMPARE(answerer.messages.size(), std::size_t{1});
        QCOMPARE(m_standIn->Received(), before);

        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!dlg.isActiveWindow());
        static_cast<QPushButton*>(dlg.GetDlgItem(res::IDC_UPDATE_MANUALS))->click();
        QCOMPARE(answerer.messages.size(), std::size_t{2});
        QCOMPARE(m_standIn->Received(),
                 before + QStringList{
                              "RQ7_Update_Tool | RQ7_Update_Tool | Not everything was updated !"});
    }

    // Closing the window during a run: the window goes, and the stop's account, what was put
    // in place and what was not, goes to the desktop and to the log.
    void aStopIsANotificationAndIsLogged() {
        if (m_standIn == nullptr) {
            QSKIP("no dbus-daemon for a session bus of the test's own (Debian package dbus)");
        }
        constexpr const char* kFolder = "UUU/FFFFFFFF00000001/";
        m_server->Serve(std::string(kFolder) + "security.yv5", Bytes(5000, 1));
        const Gate gate;
        Route held{200, Bytes(200000, 2)};
        held.holdAt = 2000;
        held.hold = gate.Hold();
        m_server->Set(std::string(kFolder) + "Resources.YV5", held);
        m_server->Serve(std::string(kFolder) + "update.yv5", Bytes(5000, 3));
        TempCard card;
        rq7::ClientSettings settings = Settings();
        settings.connections = 1; // update.yv5 is not yet asked for at the stop
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), ""}}), settings);
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        const QStringList before = m_standIn->Received();
        QTimer closer;
        closer.setInterval(5);
        connect(&closer, &QTimer::timeout, &dlg, [&] {
            if (gate.TimesReached() > 0) {
                closer.stop();
                dlg.windowHandle()->close();
                gate.Open();
            }
        });
        closer.start();
        QTest::mouseClick(static_cast<QPushButton*>(dlg.GetDlgItem(res::IDC_UPDATE_SOFTWARE)),
                          Qt::LeftButton);

        QVERIFY(!dlg.isVisible());
        QCOMPARE(answerer.Texts(), QStringList{});
        QCOMPARE(m_standIn->Received(),
                 before + QStringList{"RQ7_Update_Tool | RQ7_Update_Tool | Stopped: 1 file was "
                                      "updated, 2 were not"});
        const std::string logged = rq7::testing::ReadFile(rq7::RunLogPath());
        const std::string entry = "cards: " + card.Root().string() +
                                  "\nserver: " + m_server->BaseUrl() +
                                  "\n  Stopped: 1 file was updated, 2 were not:\n"
                                  "  Resources.YV5: the update was stopped\n"
                                  "  update.YV5: the update was stopped\n\n";
        QVERIFY2(logged.find(entry) != std::string::npos, logged.c_str());
    }

private:
    static void Press(CRQ7_Update_ToolDlg& dlg) {
        QTest::mouseClick(static_cast<QPushButton*>(dlg.GetDlgItem(res::IDC_UPDATE_MANUALS)),
                          Qt::LeftButton);
    }
};

QTEST_MAIN(RunFeedbackTest)
#include "test_run_feedback.moc"
