// "Karte sicher entfernen" in the window's context menu: offered for a chosen drive that can be
// removed and never during a command, refused while another program updates the card, and
// saying why when udisks2 is not there. The round trip through a real udisksd runs under
// tests/e2e/safe_removal.py, which mounts a card through udisks2 and starts this program's
// last case with RQ7_UDISKS_CARD set to it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QtTest>

#include "card_fixture.h"
#include "rq7_update_tool_dlg.h"
#include "ui_test_support.h"

using namespace rq7::uitest;
using rq7::testing::TempCard;
using rq7::ui::Volume;

namespace {

constexpr const char* kRemoved = "The card can be removed now !";
constexpr const char* kBusy =
    "The card is being updated by another program ! Remove it when the update has ended.";
constexpr const char* kNoUdisks =
    "The card was not removed: it can be unmounted with the file manager or with umount instead "
    "(udisks2 does not answer on the system bus: ";

QString RootOf(const TempCard& card) {
    return QString::fromStdString(card.Root().string());
}

bool Mounted(const QString& root) {
    QFile table("/proc/self/mountinfo");
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray escaped = root.toUtf8().replace(" ", "\\040");
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == escaped) {
            return true;
        }
    }
    return false;
}

// Points the program's system bus somewhere for one case.
class SystemBus {
public:
    explicit SystemBus(const QByteArray& address)
        : m_had(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS")),
          m_old(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    }
    ~SystemBus() {
        if (m_had) {
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_old);
        } else {
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace

class SafeRemovalTest : public QObject {
    Q_OBJECT

private slots:
    void init() { rq7::TargetDrive.clear(); }

    void entryIsOfferedForAChosenDriveThatCanBeRemoved_data() {
        QTest::addColumn<QString>("chosen"); // empty: none chosen
        QTest::addColumn<bool>("goneAtNextDropDown");
        QTest::addColumn<bool>("offered");
        QTest::newRow("no drive chosen") << "" << false << false;
        QTest::newRow("a removable card") << "/media/anna/RQ7CARD" << false << true;
        QTest::newRow("a removable stick") << "/media/anna/STICK" << false << true;
        QTest::newRow("a card udisks2 cannot remove") << "/srv/card" << false << false;
        QTest::newRow("a removable card since gone") << "/media/anna/RQ7CARD" << true << false;
    }
    void entryIsOfferedForAChosenDriveThatCanBeRemoved() {
        QFETCH(QString, chosen);
        QFETCH(bool, goneAtNextDropDown);
        QFETCH(bool, offered);
        auto present = std::make_shared<std::vector<Volume>>(
            std::vector<Volume>{{"/media/anna/RQ7CARD", "RQ7CARD", true, -1, true},
                                {"/srv/card", "", true, -1, false},
                                {"/media/anna/STICK", "STICK", false, -1, true}});
        CRQ7_Update_ToolDlg dlg([present] { return *present; });
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        QVERIFY(!SafeRemovalEntry(dlg).isEnabled()); // nothing chosen yet
        if (!chosen.isEmpty()) {
            ChooseDrive(dlg, chosen);
        }
        if (goneAtNextDropDown) {
            present->erase(present->begin());
            DropDown(dlg);
            CloseList(dlg, Qt::Key_Escape);
            QCOMPARE(QString::fromStdString(rq7::TargetDrive), chosen); // still chosen
        }
        QCOMPARE(SafeRemovalEntry(dlg).isEnabled(), offered);
    }

    // The lock a running update holds on the card root, taken here as another program's.
    void entryRefusesACardThatAnotherProgramUpdates() {
        TempCard card;
        const auto before = card.Snapshot();
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), "", true, -1, true}}));
        ModalAnswerer answerer;
        bool inputDisabledAtMessage = false;
        answerer.onMessage = [&](const ShownMessage&) {
            inputDisabledAtMessage = !Combo(dlg).isEnabled() && !SafeRemovalEntry(dlg).isEnabled();
        };
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        const int held = ::open(card.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
        SafeRemovalEntry(dlg).trigger();
        ::close(held);
        QCOMPARE(answerer.Texts(), QStringList{kBusy});
        QVERIFY(inputDisabledAtMessage);
        QVERIFY(card.Snapshot() == before);
        QVERIFY(SafeRemovalEntry(dlg).isEnabled() && Combo(dlg).isEnabled());
    }

    void entryWithoutUdisksSaysSo() {
        TempCard card;
        const QString nowhere = QDir::temp().filePath("rq7-no-system-bus");
        QFile::remove(nowhere);
        const SystemBus bus("unix:path=" + nowhere.toUtf8());
        CRQ7_Update_ToolDlg dlg(Volumes({{RootOf(card), "", true, -1, true}}));
        ModalAnswerer answerer;
        dlg.show();
        ChooseDrive(dlg, RootOf(card));
        SafeRemovalEntry(dlg).trigger();
        QCOMPARE(answerer.messages.size(), size_t(1));
        QVERIFY2(answerer.messages.front().text.startsWith(kNoUdisks),
                 qPrintable(answerer.messages.front().text));
        QCOMPARE(answerer.messages.front().title, QString("RQ7_Update_Tool"));
        // Not removed: the card stays chosen.
        QCOMPARE(Combo(dlg).currentText(), RootOf(card));
        QCOMPARE(QString::fromStdString(rq7::TargetDrive), RootOf(card));
    }

    // With the machine's own volumes and udisks2: the card is listed and marked, and the
    // entry unmounts it.
    void entryUnmountsACardMountedThroughUdisks() {
        const QString root = qEnvironmentVariable("RQ7_UDISKS_CARD");
        QVERIFY2(!root.isEmpty(), "started without the card that tests/e2e/safe_removal.py mounts");
        QVERIFY(Mounted(root));
        CRQ7_Update_ToolDlg dlg; // the real volume lister
        ModalAnswerer answerer;
        dlg.show();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        DropDown(dlg);
        // Other RQ7 cards the machine has mounted may come first.
        const int row = Combo(dlg).findText(root);
        QVERIFY2(row >= 0, qPrintable(root));
        const QAbstractItemModel& model = *Combo(dlg).model();
        QVERIFY(model.index(row, 0).data(rq7::ui::DriveComboBox::kRq7CardRole).toBool());
        QVERIFY2(model.index(row, 1).data().toString().startsWith("RQ7 card: RQ7CARD, "),
                 qPrintable(model.index(row, 1).data().toString()));
        CloseList(dlg, Qt::Key_Escape);
        ChooseDrive(dlg, root);
        QVERIFY(SafeRemovalEntry(dlg).isEnabled());
        SafeRemovalEntry(dlg).trigger();
        QCOMPARE(answerer.Texts(), QStringList{kRemoved});
        QVERIFY(!Mounted(root));
        // The card that went is no longer shown, nor chosen: the next button asks for a drive.
        QCOMPARE(Combo(dlg).currentText(), QString());
        QCOMPARE(QString::fromStdString(rq7::TargetDrive), QString());
        QVERIFY(!SafeRemovalEntry(dlg).isEnabled());
        Named<QPushButton>(dlg, "updateSoftwareButton").click();
        QCOMPARE(answerer.Texts(), (QStringList{kRemoved, "Select Drive !"}));
        // Gone from the next list too (which may be empty now and then does not open).
        Combo(dlg).showPopup();
        QCOMPARE(Combo(dlg).findText(root), -1);
        Combo(dlg).hidePopup();
    }
};

// The udisks2 case needs the card that tests/e2e/safe_removal.py mounts, and runs there. Started
// plainly, the program runs every other case: the udisks2 case is not one it could skip here.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SafeRemovalTest test;
    QStringList arguments = app.arguments();
    if (arguments.size() == 1 && qEnvironmentVariableIsEmpty("RQ7_UDISKS_CARD")) {
        const QMetaObject& meta = *test.metaObject();
        const QStringList frame{"initTestCase", "cleanupTestCase", "init", "cleanup"};
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            const QString name = QString::fromLatin1(method.name());
            if (method.methodType() == QMetaMethod::Slot &&
                method.access() == QMetaMethod::Private && method.parameterCount() == 0 &&
                !frame.contains(name) && !name.endsWith("_data") &&
                name != "entryUnmountsACardMountedThroughUdisks") {
                arguments << name;
            }
        }
    }
    return QTest::qExec(&test, arguments);
}
#include "test_safe_removal.moc"
