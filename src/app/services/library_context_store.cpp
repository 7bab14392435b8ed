#include "services/library_context_store.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

LibraryContextStore::LibraryContextStore(StorageService storageService) : m_storageService(storageService)
{
}

LibraryContext LibraryContextStore::load(const QString& storagePath) const
{
    const QString path = m_storageService.contextFilePath(storagePath);
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileIfExists(path);
    } catch (const FileSystemError& error) {
        logLine(u"Context load failed: "_s + error.message());
        return {};
    }
    if (!bytes || bytes->trimmed().isEmpty()) {
        return {};
    }
    try {
        return LibraryContext::fromJson(parseJson(*bytes));
    } catch (const std::exception& error) {
        logLine(u"Context load failed: "_s + path + u": "_s + QString::fromUtf8(error.what()));
        moveAsideCorruptFile(path);
        return {};
    }
}

void LibraryContextStore::save(const QString& storagePath, const LibraryContext& context) const
{
    if (StorageService::isContentUri(storagePath)) {
        return;  // an opaque document location has no folder to write into
    }
    if (!QFileInfo(storagePath).isDir()) {
        throw FileSystemError(u"Storage folder is not available: "_s + storagePath);
    }
    // The meta folder is made inside the storage folder when missing, never the storage folder itself:
    // a drive unplugged while this runs (on a pool thread) must not find a new empty folder in its place.
    const QString metaFolder = m_storageService.hiddenDirPath(storagePath);
    if (!QFileInfo(metaFolder).isDir() && !QDir(storagePath).mkdir(QFileInfo(metaFolder).fileName())
        && !QFileInfo(metaFolder).isDir()) {
        throw FileSystemError(u"Cannot create folder "_s + metaFolder);
    }
    writeFileAtomicallyIntoExistingFolder(
        m_storageService.contextFilePath(storagePath), prettyJson(context.toJson()));
}

}  // namespace corvan
