#include "core/app_support_dirs.h"

#include "core/files.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace corvan {

AppSupportDirs AppSupportDirs::standard()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return {joinPath(base, u"corvan"_s), joinPath(base, u"velloquin"_s)};
}

QString AppSupportDirs::settingsFile(const QString& fileName, bool forWrite) const
{
    const QString currentFile = joinPath(current, fileName);
    if (!forWrite) {
        if (QFileInfo::exists(currentFile)) {
            return currentFile;
        }
        const QString legacyFile = joinPath(legacy, fileName);
        if (QFileInfo::exists(legacyFile)) {
            return legacyFile;
        }
    }
    QDir().mkpath(current);
    return currentFile;
}

bool AppSupportDirs::isLegacy(const QString& filePath) const
{
    return QFileInfo(filePath).absolutePath() == QFileInfo(legacy).absoluteFilePath();
}

std::optional<Json> AppSupportDirs::readJsonObject(const QString& path) const
{
    const auto bytes = readFileIfExists(path);
    if (!bytes || bytes->trimmed().isEmpty()) {
        return std::nullopt;
    }
    try {
        Json json = parseJson(*bytes);
        if (!json.is_object()) {
            throw std::invalid_argument(toStd(QFileInfo(path).fileName()) + " is not a JSON object");
        }
        return json;
    } catch (...) {
        if (!isLegacy(path)) {
            moveAsideCorruptFile(path);
        }
        throw;
    }
}

}  // namespace corvan
