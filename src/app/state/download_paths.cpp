#include "state/download_paths.h"

#include "core/files.h"
#include "services/library_scanner.h"
#include "services/storage_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// A path that is absolute here or on another machine: a leading separator, a drive letter or a share.
bool isAbsoluteAnywhere(const QString& path)
{
    static const QRegularExpression drive(uR"(^[A-Za-z]:)"_s);
    return QDir::isAbsolutePath(path) || (!path.isEmpty() && isSeparator(path.front()))
        || drive.match(path).hasMatch();
}

QString stripAbsoluteRoot(const QString& path)
{
    static const QRegularExpression drive(uR"(^[A-Za-z]:[\\/]*)"_s);
    static const QRegularExpression share(uR"(^[\\/]{2}[^\\/]+[\\/]+[^\\/]+[\\/]*)"_s);
    static const QRegularExpression leading(uR"(^[\\/]+)"_s);
    QString stripped = path;
    stripped.remove(drive);
    stripped.remove(share);
    stripped.remove(leading);
    return stripped;
}

QString lastComponent(const QString& path)
{
    qsizetype end = path.size();
    while (end > 0 && isSeparator(path[end - 1])) {
        --end;
    }
    qsizetype start = end;
    while (start > 0 && !isSeparator(path[start - 1])) {
        --start;
    }
    return path.mid(start, end - start);
}

QString cleanFileName(const QString& text)
{
    static const QRegularExpression forbidden(uR"([\\/:*?"<>|])"_s);
    static const QRegularExpression whitespace(uR"(\s+)"_s);
    QString cleaned = text;
    cleaned.replace(forbidden, u"_"_s);
    cleaned.replace(whitespace, u" "_s);
    return cleaned.trimmed();
}

bool hasControlCharacter(const QString& text)
{
    return std::any_of(
        text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

bool isWithin(const QString& path, const QString& folder)
{
    const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
    return path.startsWith(prefix);
}

}  // namespace

bool _isEncryptedObjectPath(const QString& path)
{
    QString slashed = path;
    slashed.replace(u'\\', u'/');
    return slashed.startsWith(u"encrypted/"_s) && LibraryScanner::extensionOf(slashed).isEmpty();
}

bool _hasAudioExtension(const QString& path)
{
    return LibraryScanner::isAudioFileName(lastComponent(path));
}

QString _sanitizeDownloadRelativePath(const QString& path, const QString& storageRoot)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || StorageService::isContentUri(trimmed)) {
        return trimmed;
    }
    QString result = QDir::cleanPath(trimmed);
    if (isAbsoluteAnywhere(result)) {
        const QString root = QDir::cleanPath(storageRoot.trimmed());
        if (!storageRoot.trimmed().isEmpty() && QDir::isAbsolutePath(result) && isWithin(result, root)) {
            result = result.mid(root.endsWith(u'/') ? root.size() : root.size() + 1);
        } else {
            const QString stripped = stripAbsoluteRoot(result);
            result = stripped.isEmpty() ? lastComponent(result) : stripped;
        }
    }
    while (result.startsWith(u"./"_s) || result.startsWith(u".\\"_s)) {
        result.remove(0, 2);
    }
    while (result.startsWith(u"../"_s) || result.startsWith(u"..\\"_s)) {
        result.remove(0, 3);
    }
    if (result == u".."_s) {
        result.clear();
    }
    qsizetype leading = 0;
    while (leading < result.size() && isSeparator(result[leading])) {
        ++leading;
    }
    return result.mid(leading);
}

std::optional<QString> _buildReadableRelativePathFromTrack(const Track& track)
{
    const QString title = cleanFileName(track.title.trimmed());
    const QString format = track.format.value_or(QString()).trimmed().toLower();
    if (title.isEmpty() || format.isEmpty()) {
        return std::nullopt;
    }
    const QString extension = format.startsWith(u'.') ? format : u'.' + format;
    if (!_hasAudioExtension(extension)) {
        return std::nullopt;
    }
    const QString artist = cleanFileName(track.artist.value_or(QString()).trimmed());
    QString uid = track.trackUid.trimmed();
    uid.remove(u'-');
    const QString suffix = uid.isEmpty() ? QString() : u'-' + uid.left(8);
    return u"tracks/"_s + (artist.isEmpty() ? QString() : artist + u" - "_s) + title + suffix + extension;
}

QString _chooseDownloadRelativePath(const QStringList& candidates)
{
    QStringList present;
    for (const QString& candidate : candidates) {
        if (!candidate.isEmpty()) {
            present.append(candidate);
        }
    }
    for (const QString& candidate : std::as_const(present)) {
        if (!_isEncryptedObjectPath(candidate) && _hasAudioExtension(candidate)) {
            return candidate;
        }
    }
    for (const QString& candidate : std::as_const(present)) {
        if (!_isEncryptedObjectPath(candidate)) {
            return candidate;
        }
    }
    return present.isEmpty() ? QString() : present.constFirst();
}

QString _tempDownloadFile(const QString& contentId)
{
    QString hex;
    for (const QChar c : contentId) {
        if ((c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9')) {
            hex.append(c);
        }
    }
    return QDir(QDir::tempPath())
        .filePath(u"corvan_dl_"_s + hex + u'_' + QString::number(toMicros(nowTimestamp())) + u".bin"_s);
}

std::optional<QString> _downloadTargetInStorage(const QString& storageRoot, const QString& relativePath)
{
    const QString root = QDir::cleanPath(storageRoot.trimmed());
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || StorageService::isContentUri(storageRoot)
        || relativePath.isEmpty() || StorageService::isContentUri(relativePath)
        || isAbsoluteAnywhere(relativePath) || hasControlCharacter(relativePath)) {
        return std::nullopt;
    }
    static const QRegularExpression separators(uR"([\\/])"_s);
    for (const QString& component : relativePath.split(separators)) {
        if (component == u".."_s) {
            return std::nullopt;
        }
    }
    const QString target = QDir::cleanPath(joinPath(root, relativePath));
    if (!isWithin(target, root) || QFileInfo(target).isSymLink()) {
        return std::nullopt;
    }
    // Folders that exist already must resolve inside the resolved storage folder (a linked folder on the
    // way may point anywhere); those still missing are created inside the deepest existing one.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty()) {
        return std::nullopt;
    }
    QString existing = QFileInfo(target).absolutePath();
    while (!QFileInfo::exists(existing) && isWithin(existing, root)) {
        existing = QFileInfo(existing).absolutePath();
    }
    const QString canonicalExisting = QFileInfo(existing).canonicalFilePath();
    if (canonicalExisting != canonicalRoot && !isWithin(canonicalExisting, canonicalRoot)) {
        return std::nullopt;
    }
    return target;
}

int _sweepStaleDownloadTempFiles(const QString& folder, Timestamp olderThan)
{
    const QDateTime limit = QDateTime::fromMSecsSinceEpoch(toMillis(olderThan), Qt::UTC);
    const uint user = ::getuid();
    int removed = 0;
    QDirIterator entries(folder, {u"corvan_dl_*"_s, u"corvan_e2ee_*"_s, u".corvan_dl_*"_s},
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    while (entries.hasNext()) {
        const QFileInfo file(entries.next());
        if (file.isSymLink() || file.ownerId() != user || file.lastModified() >= limit) {
            continue;
        }
        if (QFile::remove(file.absoluteFilePath())) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace corvan
