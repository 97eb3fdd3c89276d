// What the drive list holds, made from mount tables of every kind a desktop has: the RQ7 cards
// first (real folders with a serial file), then the volumes a user would pick, by udisks2's
// view or by where they are mounted; never the system's own, pseudo, temporary or image file
// systems, and never a look at a network share or one that waits for a volume that hangs.
#include <QtTest>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "card_fixture.h"
#include "mount_table.h"
#include "volume_lister.h"

using rq7::UdisksView;
using rq7::UdisksVolume;
using rq7::testing::TempCard;
using rq7::ui::Mount;
using rq7::ui::Volume;
using rq7::ui::VolumeFacts;

namespace {

QString RootOf(const TempCard& card) {
    return QString::fromStdString(card.Root().string());
}

// Entries compared as one line each, so that a failure shows the whole entry.
QString Line(const Volume& volume) {
    return QString("%1 | %2 | %3%4")
        .arg(volume.rootPath, volume.label, volume.rq7Card ? "card" : "-",
             volume.removable ? " removable" : "");
}

QStringList Lines(const std::vector<Volume>& volumes) {
    QStringList lines;
    for (const Volume& volume : volumes) {
        lines << Line(volume);
    }
    return lines;
}

// A look that never answers until the test lets it, as a USB stick that has hung.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
};

// The real look at each root, recording which roots were looked at; the hung root waits at
// the gate.
struct RecordingProbe {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::set<QString>> looked = std::make_shared<std::set<QString>>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::atomic<std::size_t>> waiting =
        std::make_shared<std::atomic<std::size_t>>(0);
    QString hung;

    rq7::ui::VolumeProbe Probe() const {
        return [mutex = mutex, looked = looked, gate = gate, waiting = waiting,
                hung = hung](const QString& root) {
            {
                const std::lock_guard<std::mutex> lock(*mutex);
                looked->insert(root);
            }
            if (root == hung) {
                ++*waiting;
                gate->Wait();
            }
            return rq7::ui::ProbeVolume(root);
        };
    }
    // Time is up once every look has answered but those waiting at the gate.
    rq7::ui::ProbeTimeUp TimeUpWhenOnlyTheHungAreLeft() const {
        return [waiting = waiting](std::size_t unanswered) { return unanswered <= *waiting; };
    }
    std::set<QString> Looked() const {
        const std::lock_guard<std::mutex> lock(*mutex);
        return *looked;
    }
};

UdisksVolume Known(const char* device, const QString& mountPoint, const char* label,
                   std::uint64_t size, bool system, bool removableDrive, bool ignore = false) {
    UdisksVolume volume;
    volume.device = device;
    volume.mountPoints = {mountPoint.toStdString()};
    volume.label = label;
    volume.size = size;
    volume.systemDevice = system;
    volume.removableDrive = removableDrive;
    volume.ignore = ignore;
    return volume;
}

} // namespace

class DriveListTest : public QObject {
    Q_OBJECT

    // Two cards in real folders; a third card that lies on a network share and one on a
    // tmpfs, which are never cards to the list.
    TempCard m_cardB;
    TempCard m_cardA;
    TempCard m_cardOnShare;
    TempCard m_cardInMemory;
    TempCard m_cardThatHangs;
    QStringList m_cards; // card roots, sorted

    std::vector<Mount> Mounts() const {
        return {
            // The system's own and the kernel's.
            {"/", "/dev/vda1", "ext4", "", false},
            {"/boot", "/dev/vda2", "ext4", "", false},
            {"/boot/efi", "/dev/vda3", "vfat", "EFI", false},
            {"/home", "/dev/vda4", "ext4", "home", false},
            {"/proc", "proc", "proc", "", false},
            {"/sys", "sysfs", "sysfs", "", false},
            {"/dev/shm", "tmpfs", "tmpfs", "", false},
            {"/tmp", "tmpfs", "tmpfs", "", false},
            {"/etc/hosts", "/dev/vda1", "ext4", "", false}, // a container's bind mount
            {"/var/lib/docker/overlay2/1f/merged", "overlay", "overlay", "", false},
            // Per-user runtime folders and what desktops mount there.
            {"/run/user/1000", "tmpfs", "tmpfs", "", false},
            {"/run/user/1000/gvfs", "gvfsd-fuse", "fuse.gvfsd-fuse", "", false},
            {"/run/user/1000/doc", "portal", "fuse.portal", "", false},
            // Read-only images, also where a user would look.
            {"/snap/core22/1033", "/dev/loop3", "squashfs", "", true},
            {"/media/anna/image", "/dev/loop4", "squashfs", "", true},
            // A memory-backed folder where sticks go.
            {"/media/anna/ram", "tmpfs", "tmpfs", "", false},
            // What a user plugs in or mounts by hand.
            {"/media/anna/STICK", "/dev/sdb1", "vfat", "STICK", false},
            {"/run/media/bob/DATA", "/dev/sdc1", "exfat", "DATA", false},
            {"/mnt/backup", "/dev/sdd1", "ext4", "backup", false},
            {"/media/anna/OLD", "/dev/sda3", "ext4", "OLD", false},
            {"/media/anna/HIDDEN", "/dev/sde1", "vfat", "HIDDEN", false},
            {"/mnt/nas", "nas:/export", "nfs4", "", false},
            {"/media/anna/HUNG", "/dev/sdf1", "vfat", "HUNG", false},
            // The cards, and card folders the list must not take for cards.
            {RootOf(m_cardB), "/dev/sdg1", "vfat", "RQ7B", false},
            {RootOf(m_cardA), "/dev/loop0", "ext4", "RQ7A", false},
            {RootOf(m_cardOnShare), "//server/cards", "cifs", "", false},
            {RootOf(m_cardInMemory), "tmpfs", "tmpfs", "", false},
        };
    }

    UdisksView Udisks() const {
        UdisksView view;
        view.available = true;
        view.volumes = {
            Known("/dev/vda1", "/", "", 200000000000, true, false),
            Known("/dev/sdb1", "/media/anna/STICK", "STICK 16", 16000000000, false, true),
            // An internal disk mounted by hand: the system's, but under /media on purpose.
            Known("/dev/sda3", "/media/anna/OLD", "OLD", 500000000000, true, false),
            // An internal disk in /mnt: udisks2 counts it as the system's.
            Known("/dev/sdd1", "/mnt/backup", "backup", 1000000000000, true, false),
            Known("/dev/sde1", "/media/anna/HIDDEN", "HIDDEN", 1000000, false, true, true),
            Known("/dev/loop0", RootOf(m_cardA), "RQ7A", 33554432, true, false),
            Known("/dev/sdg1", RootOf(m_cardB), "RQ7B", 7948206080, false, true),
        };
        return view;
    }

private slots:
    void initTestCase() {
        m_cards = {RootOf(m_cardA), RootOf(m_cardB)};
        m_cards.sort();
    }

    void listFromMountsOfEveryKind_data() {
        QTest::addColumn<bool>("withUdisks");
        QTest::addColumn<QStringList>("expected");
        const bool aFirst = m_cards.front() == RootOf(m_cardA);
        const QString cardA = RootOf(m_cardA) + " | RQ7A | card";
        const QString cardB = RootOf(m_cardB) + " | RQ7B | card";

        // By where they are mounted; safe removal offered for each of them, so that the user
        // hears why it cannot work without udisks2.
        QStringList without = aFirst ? QStringList{cardA, cardB} : QStringList{cardB, cardA};
        without << "/media/anna/HIDDEN | HIDDEN | - removable"
                << "/media/anna/HUNG | HUNG | - removable"
                << "/media/anna/OLD | OLD | - removable"
                << "/media/anna/STICK | STICK | - removable"
                << "/mnt/backup | backup | - removable"
                << "/mnt/nas |  | - removable"
                << "/run/media/bob/DATA | DATA | - removable";
        QTest::newRow("without udisks2") << false << without;

        // udisks2 judges what it knows: the internal disk in /mnt and the hidden volume go,
        // the stick takes udisks2's label, card B on its reader becomes removable; what it
        // does not know (the share, the exFAT through FUSE, the hung stick) goes by place
        // and cannot be removed through it.
        QStringList with = aFirst ? QStringList{cardA, cardB + " removable"}
                                  : QStringList{cardB + " removable", cardA};
        with << "/media/anna/HUNG | HUNG | -"
             << "/media/anna/OLD | OLD | - removable"
             << "/media/anna/STICK | STICK 16 | - removable"
             << "/mnt/nas |  | -"
             << "/run/media/bob/DATA | DATA | -";
        QTest::newRow("with udisks2") << true << with;
    }
    void listFromMountsOfEveryKind() {
        QFETCH(bool, withUdisks);
        QFETCH(QStringList, expected);
        RecordingProbe probe;
        probe.hung = "/media/anna/HUNG";
        rq7::ui::DriveListSources sources;
        sources.mounts = Mounts();
        if (withUdisks) {
            sources.udisks = Udisks();
        }
        sources.probe = probe.Probe();
        sources.timeUp = probe.TimeUpWhenOnlyTheHungAreLeft();
        const std::vector<Volume> list = rq7::ui::BuildDriveList(sources);
        probe.gate->Open();
        QCOMPARE(Lines(list), expected);

        // Sizes: the device's from udisks2 where it knows it, else the file system's; a volume
        // that did not answer has none.
        for (const Volume& volume : list) {
            if (volume.rootPath == "/media/anna/HUNG" || volume.rootPath == "/mnt/nas") {
                QCOMPARE(volume.bytesTotal, qint64(-1));
            }
            if (volume.rootPath == RootOf(m_cardB)) {
                QVERIFY(withUdisks ? volume.bytesTotal == 7948206080 : volume.bytesTotal > 0);
            }
        }
        // Only local file systems that can be picked were looked at.
        const std::set<QString> looked = probe.Looked();
        for (const char* never : {"/", "/home", "/proc", "/tmp", "/run/user/1000", "/mnt/nas",
                                  "/media/anna/image", "/media/anna/ram", "/etc/hosts"}) {
            QVERIFY2(looked.count(never) == 0, never);
        }
        QVERIFY(looked.count(RootOf(m_cardOnShare)) == 0);
        QVERIFY(looked.count(RootOf(m_cardInMemory)) == 0);
        QVERIFY(looked.count("/media/anna/STICK") == 1);
    }

    // A card that does not answer in time is left unmarked (here: not listed, since it is
    // in no place for user volumes), and the list comes back anyway; while that look still
    // hangs, the next drop-down does not start another.
    void aCardThatHangsIsNotMarkedAndNotAskedAgain() {
        RecordingProbe probe;
        probe.hung = RootOf(m_cardThatHangs);
        rq7::ui::DriveListSources sources;
        sources.mounts = {{RootOf(m_cardThatHangs), "/dev/sdh1", "vfat", "RQ7H", false},
                          {RootOf(m_cardA), "/dev/loop0", "ext4", "RQ7A", false}};
        sources.probe = probe.Probe();
        sources.timeUp = probe.TimeUpWhenOnlyTheHungAreLeft();
        QCOMPARE(Lines(rq7::ui::BuildDriveList(sources)),
                 QStringList{RootOf(m_cardA) + " | RQ7A | card"});
        // The next look waits for every root it asks; the hung one, still in flight, is not
        // among them.
        sources.timeUp = [](std::size_t) { return false; };

        int asked = 0;
        sources.probe = [&asked, inner = probe.Probe()](const QString& root) {
            ++asked;
            return inner(root);
        };
        QCOMPARE(Lines(rq7::ui::BuildDriveList(sources)),
                 QStringList{RootOf(m_cardA) + " | RQ7A | card"});
        QCOMPARE(asked, 1); // card A only
        probe.gate->Open();
    }

    // The real deadline: a look that never answers does not hold the list back.
    void theDeadlineEndsTheWaitForAVolumeThatHangs() {
        TempCard hanging;
        RecordingProbe probe;
        probe.hung = RootOf(hanging);
        rq7::ui::DriveListSources sources;
        sources.mounts = {{RootOf(hanging), "/dev/sdj1", "vfat", "RQ7J", false}};
        sources.probe = probe.Probe();
        QCOMPARE(Lines(rq7::ui::BuildDriveList(sources)), QStringList{});
        probe.gate->Open();
    }

    void mountTableIsReadAsTheKernelWritesIt() {
        const QByteArray table =
            "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
            "30 22 8:17 / /media/anna/MY\\040CARD rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
            "31 22 8:33 / /mnt/ro ro,relatime - ext4 /dev/sdc1 rw\n"
            "32 22 8:49 / /mnt/super rw - ext4 /dev/sdd1 ro,errors=remount-ro\n"
            "34 22 0:30 / /mnt/share rw shared:7 master:3 - nfs4 nas:/export rw\n"
            "35 22 0:31 /sub /mnt/tab\\011and\\134slash rw - ext4 /dev/sde1 rw\n"
            "not a mount table line\n"
            // Mounted over: the stick's mount point now shows a tmpfs.
            "36 30 0:32 / /media/anna/MY\\040CARD rw - tmpfs tmpfs rw\n";
        const std::map<QString, QString> labels{{"/dev/sdb1", "MY CARD"}, {"/dev/sdc1", "OLD"}};
        const std::vector<Mount> mounts = rq7::ui::ParseMountInfo(table, labels);
        QStringList lines;
        for (const Mount& mount : mounts) {
            lines << QString("%1 | %2 | %3 | %4 | %5")
                         .arg(mount.rootPath, mount.source, mount.fsType, mount.label,
                              mount.readOnly ? "ro" : "rw");
        }
        QCOMPARE(lines, (QStringList{"/ | /dev/vda1 | ext4 |  | rw",
                                     "/mnt/ro | /dev/sdc1 | ext4 | OLD | ro",
                                     "/mnt/super | /dev/sdd1 | ext4 |  | ro",
                                     "/mnt/share | nas:/export | nfs4 |  | rw",
                                     "/mnt/tab\tand\\slash | /dev/sde1 | ext4 |  | rw",
                                     "/media/anna/MY CARD | tmpfs | tmpfs |  | rw"}));
    }
};

QTEST_MAIN(DriveListTest)
#include "test_drive_list.moc"
