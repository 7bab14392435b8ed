#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvan {

// Replaces a file's content atomically (temporary file in the same folder, flush, rename), so a crash
// leaves either the old or the new content. Creates missing parent folders. Throws FileSystemError.
void writeFileAtomically(const QString& path, const QByteArray& content);
// The same without creating the folder: fails when it is not there.
void writeFileAtomicallyIntoExistingFolder(const QString& path, const QByteArray& content);

// The whole content of a file; nothing when it does not exist. Throws FileSystemError when it exists but
// cannot be read.
std::optional<QByteArray> readFileIfExists(const QString& path);

// Keeps a damaged file next to itself as "<name>.corrupt-<yyyyMMdd-HHmmss>" so that nothing overwrites
// it, and logs where it went. Returns the new path, or nothing when it could not be moved.
std::optional<QString> moveAsideCorruptFile(const QString& path);

// Joins a folder path and one name with the platform separator without touching the folder part, so
// opaque locations such as "content://..." survive unchanged.
QString joinPath(const QString& folder, const QString& name);

}  // namespace corvan
