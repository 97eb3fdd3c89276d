#include "mount_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace rq7::ui {

namespace {

// mountinfo writes space, tab, newline and backslash in a path as \040, \011, \012, \134.
QString UnescapeOctal(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code >= 0 && code < 256) {
                out.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

// udev writes unsafe characters of a label as \xHH (e.g. "MY\x20CARD").
QString UnescapeHex(const QString& name) {
    QByteArray out;
    const QByteArray bytes = name.toUtf8();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\\' && i + 3 < bytes.size() && bytes[i + 1] == 'x') {
            bool ok = false;
            const int code = bytes.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.append(bytes[i]);
    }
    return QString::fromUtf8(out);
}

bool HasOption(const QByteArray& options, const char* option) {
    for (const QByteArray& each : options.split(',')) {
        if (each == option) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<Mount> ParseMountInfo(const QByteArray& text,
                                  const std::map<QString, QString>& labels) {
    std::vector<Mount> mounts;
    for (const QByteArray& line : text.split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype dash = fields.indexOf("-");
        if (dash < 6 || dash + 3 > fields.size()) {
            continue;
        }
        Mount mount;
        mount.rootPath = UnescapeOctal(fields[4]);
        mount.fsType = UnescapeOctal(fields[dash + 1]);
        mount.source = UnescapeOctal(fields[dash + 2]);
        const QByteArray super = dash + 3 < fields.size() ? fields[dash + 3] : QByteArray();
        mount.readOnly = HasOption(fields[5], "ro") || HasOption(super, "ro");
        if (mount.source.startsWith('/')) {
            // The mount table may name a device by a link (/dev/mapper/..., /dev/disk/...).
            const QString device = QFileInfo(mount.source).canonicalFilePath();
            const auto label = labels.find(device.isEmpty() ? mount.source : device);
            if (label != labels.end()) {
                mount.label = label->second;
            }
        }
        // What is mounted later at the same place hides what was there.
        std::erase_if(mounts, [&](const Mount& seen) { return seen.rootPath == mount.rootPath; });
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::map<QString, QString> ReadDeviceLabels() {
    std::map<QString, QString> labels;
    const QDir folder(QStringLiteral("/dev/disk/by-label"));
    for (const QFileInfo& link : folder.entryInfoList(QDir::System | QDir::Files)) {
        const QString device = link.canonicalFilePath();
        if (!device.isEmpty()) {
            labels[device] = UnescapeHex(link.fileName());
        }
    }
    return labels;
}

std::vector<Mount> ReadMountTable() {
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A proc file reports no size; readAll reads it to its end.
    return ParseMountInfo(table.readAll(), ReadDeviceLabels());
}

} // namespace rq7::ui
