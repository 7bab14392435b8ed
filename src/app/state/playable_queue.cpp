#include "state/playable_queue.h"

#include "core/files.h"
#include "services/library_scanner.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isContentUri(const QString& path)
{
    return StorageService::isContentUri(path);
}

// Formats the player can play on this device.
bool hasPlayableExtension(const QString& path)
{
    static const QStringList extensions {
        u".mp3"_s, u".m4a"_s, u".aac"_s, u".alac"_s, u".wav"_s, u".aiff"_s, u".flac"_s};
    return extensions.contains(LibraryScanner::extensionOf(path));
}

}  // namespace

QString resolvePlaybackPath(const std::optional<QString>& storagePath, const Track& track)
{
    if (!storagePath || isContentUri(track.path) || QDir::isAbsolutePath(track.path)) {
        return track.path;
    }
    if (isContentUri(*storagePath)) {
        return track.path;
    }
    return QDir::cleanPath(joinPath(*storagePath, track.path));
}

std::optional<QString> resolvePlaybackArtworkPath(
    const std::optional<QString>& storagePath, const Track& track)
{
    if (!track.artworkPath || track.artworkPath->isEmpty()) {
        return std::nullopt;
    }
    const QString& artwork = *track.artworkPath;
    if (!storagePath) {
        return QDir::isAbsolutePath(artwork) ? QDir::cleanPath(artwork) : artwork;
    }
    if (isContentUri(artwork) || QDir::isAbsolutePath(artwork)) {
        return artwork;
    }
    if (isContentUri(*storagePath)) {
        return std::nullopt;
    }
    return QDir::cleanPath(joinPath(*storagePath, artwork));
}

bool isLocallyPresent(const QString& resolvedPath, const Track& track)
{
    if (track.hasLocalFile) {
        return true;
    }
    return !isContentUri(resolvedPath) && QFileInfo::exists(resolvedPath);
}

bool isPlayableOnDevice(const QString& resolvedPath)
{
    const QFileInfo file(resolvedPath);
    return file.isFile() && file.size() >= 1 && hasPlayableExtension(resolvedPath);
}

PlayableQueue playableOf(const std::optional<QString>& storagePath, const QList<Track>& tracks)
{
    PlayableQueue queue;
    for (const Track& track : tracks) {
        QString path = resolvePlaybackPath(storagePath, track);
        if (isLocallyPresent(path, track) && isPlayableOnDevice(path)) {
            queue.ordered.append(track);
            queue.ids.append(track.id);
            queue.sources.append({path, track.id});
            queue.paths.append(std::move(path));
        }
    }
    return queue;
}

PlayableQueue arrangedQueue(
    const PlayableQueue& playable, const std::optional<QList<qint64>>& order, const HeldQueue& held)
{
    PlayableQueue queue;
    if (order) {
        QHash<qint64, qsizetype> byId;
        byId.reserve(playable.size());
        for (qsizetype k = 0; k < playable.size(); ++k) {
            byId.insert(playable.ids.at(k), k);
        }
        queue.ordered.reserve(order->size());
        for (const qint64 id : *order) {
            if (const auto it = byId.constFind(id); it != byId.cend()) {
                queue.ordered.append(playable.ordered.at(*it));
                queue.ids.append(id);
                queue.paths.append(playable.paths.at(*it));
                queue.sources.append(playable.sources.at(*it));
            }
        }
    } else {
        queue.ordered = playable.ordered;
        queue.ids = playable.ids;
        queue.paths = playable.paths;
        queue.sources = playable.sources;
    }
    queue.heldAlready = held.tracks.size() == queue.ids.size() && held.paths == queue.paths;
    for (qsizetype k = 0; queue.heldAlready && k < queue.ids.size(); ++k) {
        queue.heldAlready = held.tracks.at(k).id == queue.ids.at(k);
    }
    return queue;
}

PlayableQueue buildPlayableQueue(const std::optional<QString>& storagePath, const QList<Track>& tracks,
    const std::optional<QList<qint64>>& order, const HeldQueue& held)
{
    return arrangedQueue(playableOf(storagePath, tracks), order, held);
}

}  // namespace corvan
