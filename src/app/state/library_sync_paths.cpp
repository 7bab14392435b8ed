// Paths received from other devices: made relative to this storage, and kept inside its folder.
#include "state/library_controller.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// Absolute on this machine or on another one: a leading separator (POSIX root, network share) or a
// drive letter followed by a colon.
bool isAbsoluteAnywhere(const QString& path)
{
    if (path.isEmpty()) {
        return false;
    }
    if (isSeparator(path.at(0))) {
        return true;
    }
    return path.size() >= 2 && path.at(0).isLetter() && path.at(0).unicode() < 0x80 && path.at(1) == u':';
}

QString lastComponent(const QString& path)
{
    static const QRegularExpression separators(uR"([/\\]+)"_s);
    const QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

bool hasControlCharacter(const QString& path)
{
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return true;
        }
    }
    return false;
}

bool isWithin(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

}  // namespace

QString LibraryController::_stripAbsoluteRoot(const QString& path)
{
    static const QRegularExpression drive(uR"(^[A-Za-z]:[/\\]*)"_s);
    static const QRegularExpression share(uR"(^[/\\]{2}[^/\\]+[/\\]+[^/\\]+[/\\]*)"_s);
    static const QRegularExpression leading(uR"(^[/\\]+)"_s);
    QString stripped = path;
    stripped.remove(drive);
    stripped.remove(share);
    stripped.remove(leading);
    return stripped;
}

QString LibraryController::_normalizeSyncedRelativePath(
    const QString& path, const std::optional<QString>& storageRoot)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || StorageService::isContentUri(trimmed)) {
        return trimmed;
    }
    QString result = QDir::cleanPath(trimmed);
    bool madeRelative = false;
    if (storageRoot && !storageRoot->isEmpty() && !StorageService::isContentUri(*storageRoot)
        && QDir::isAbsolutePath(result)) {
        const QString root = QDir::cleanPath(*storageRoot);
        if (result != root && isWithin(result, root)) {
            result = result.mid(root.endsWith(u'/') ? root.size() : root.size() + 1);
            madeRelative = true;
        }
    }
    if (!madeRelative && isAbsoluteAnywhere(result)) {
        const QString stripped = _stripAbsoluteRoot(result);
        result = stripped.isEmpty() ? lastComponent(result) : stripped;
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
    static const QRegularExpression leading(uR"(^[/\\]+)"_s);
    result.remove(leading);
    return result;
}

std::optional<QString> LibraryController::_confinedStoragePath(
    const QString& relativePath, const QString& storageRoot)
{
    if (relativePath.isEmpty() || storageRoot.isEmpty() || StorageService::isContentUri(storageRoot)
        || StorageService::isContentUri(relativePath) || hasControlCharacter(relativePath)
        || isAbsoluteAnywhere(relativePath)) {
        return std::nullopt;
    }
    static const QRegularExpression separators(uR"([/\\])"_s);
    for (const QString& part : relativePath.split(separators)) {
        if (part == u".."_s) {
            return std::nullopt;
        }
        // The storage's own database, linkage and covers are never a track's file: a received path into
        // them could otherwise replace or delete them through a download or a deletion. Deeper down such
        // a folder is the meta folder of a storage inside this one, and the scanner skips it at any depth.
        if (StorageService::isMetaFolderName(part)) {
            return std::nullopt;
        }
    }
    const QString root = QDir::cleanPath(storageRoot);
    const QString absolute = QDir::cleanPath(root + u'/' + relativePath);
    if (absolute == root || !isWithin(absolute, root)) {
        return std::nullopt;
    }
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty()) {
        return std::nullopt;
    }
    // The deepest part of the path that exists decides where a write would land: every link on the way
    // is resolved. A dangling link counts as existing and resolves to nothing, so it is refused too.
    QString probe = absolute;
    while (probe != root) {
        const QFileInfo info(probe);
        if (info.exists() || info.isSymLink()) {
            break;
        }
        probe = info.path();
    }
    const QString canonical = QFileInfo(probe).canonicalFilePath();
    if (canonical.isEmpty() || !isWithin(canonical, canonicalRoot)) {
        return std::nullopt;
    }
    return absolute;
}

}  // namespace corvan
