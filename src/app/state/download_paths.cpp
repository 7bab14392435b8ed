/*
 * Ranks sanitised path candidates for a download, names the temporary file its blob arrives in,
 * and clears out such files once they are old. The rules about what a path may look like come from
 * LibraryController's static functions, so a download's path is judged like a synced one. Nothing
 * here keeps state between calls, and the sweep is the one function that deletes anything.
 */
#include "state/download_paths.h"

#include "services/library_scanner.h"
#include "state/library_controller.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <chrono>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// Trailing separators are skipped first, so "a/b.mp3/" gives "b.mp3"; an empty path or one made of
// separators gives an empty string.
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

}  // namespace

bool _hasAudioExtension(const QString& path)
{
    return LibraryScanner::isAudioFileName(lastComponent(path));
}

QString _sanitizeDownloadRelativePath(const QString& path, const QString& storageRoot)
{
    // The rule for paths from other devices; a download's candidates come from the same places.
    return LibraryController::_normalizeSyncedRelativePath(path, storageRoot);
}

std::optional<QString> _buildReadableRelativePathFromTrack(const Track& track)
{
    // Unlike a track's own readable path, no fall-back to the extension of the path it arrived under.
    if (track.title.trimmed().isEmpty() || track.format.value_or(QString()).trimmed().isEmpty()) {
        return std::nullopt;
    }
    return LibraryController::_readableRelativePathForTrack(track);
}

QString _chooseDownloadRelativePath(const QStringList& candidates)
{
    QStringList present;
    for (const QString& candidate : candidates) {
        if (!candidate.isEmpty()) {
            present.append(candidate);
        }
    }
    // The extension outweighs the order of preference here: a later readable audio path beats an
    // earlier readable one without an audio extension.
    for (const QString& candidate : std::as_const(present)) {
        if (!LibraryController::_isEncryptedObjectPath(candidate) && _hasAudioExtension(candidate)) {
            return candidate;
        }
    }
    for (const QString& candidate : std::as_const(present)) {
        if (!LibraryController::_isEncryptedObjectPath(candidate)) {
            return candidate;
        }
    }
    return present.isEmpty() ? QString() : present.constFirst();
}

QString _tempDownloadFile(const QString& contentId)
{
    QString hex;
    for (const QChar c : contentId) {
        // Everything but 0-9 and lowercase a-f is dropped: "ab/../1F" becomes "ab1".
        if ((c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9')) {
            hex.append(c);
        }
    }
    return QDir(QDir::tempPath())
        .filePath(u"corvan_dl_"_s + hex + u'_' + QString::number(toMicros(nowTimestamp())) + u".bin"_s);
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
        // The temporary folder may be shared, so files of other users are left alone; a file
        // exactly as old as the limit stays too.
        if (file.isSymLink() || file.ownerId() != user || file.lastModified() >= limit) {
            continue;
        }
        // A file that cannot be removed is left uncounted, and the sweep goes on.
        if (QFile::remove(file.absoluteFilePath())) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace corvan
