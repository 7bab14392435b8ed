#include "core/files.h"

#include "core/errors.h"
#include "core/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace corvan {

void writeFileAtomically(const QString& path, const QByteArray& content)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw FileSystemError(u"Cannot create folder "_s + folder);
    }
    writeFileAtomicallyIntoExistingFolder(path, content);
}

void writeFileAtomicallyIntoExistingFolder(const QString& path, const QByteArray& content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw FileSystemError(u"Cannot write "_s + path + u": "_s + file.errorString());
    }
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(u"Cannot write "_s + path + u": "_s + reason);
    }
    if (!file.commit()) {
        throw FileSystemError(u"Cannot write "_s + path + u": "_s + file.errorString());
    }
}

std::optional<QByteArray> readFileIfExists(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemError(u"Cannot read "_s + path + u": "_s + file.errorString());
    }
    return file.readAll();
}

std::optional<QString> moveAsideCorruptFile(const QString& path)
{
    const QString stamp = QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_s);
    QString target = path + u".corrupt-"_s + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n) {
        target = path + u".corrupt-"_s + stamp + u'-' + QString::number(n);
    }
    if (!QFile::rename(path, target)) {
        logLine(u"Corrupt file could not be moved aside: "_s + path);
        return std::nullopt;
    }
    logLine(u"Corrupt file moved aside: "_s + path + u" -> "_s + target);
    return target;
}

QString joinPath(const QString& folder, const QString& name)
{
    if (folder.endsWith(QDir::separator()) || folder.endsWith(u'/')) {
        return folder + name;
    }
    return folder + QDir::separator() + name;
}

}  // namespace corvan
