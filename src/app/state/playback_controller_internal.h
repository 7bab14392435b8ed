#pragma once

// What the parts of PlaybackController (playback_controller*.cpp) share and nothing else uses.
#include "models/playlist.h"
#include "models/track.h"
#include "services/storage_service.h"
#include "state/library_controller.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvan::playback_internal {

inline bool isContentUri(const QString& path)
{
    return StorageService::isContentUri(path);
}

inline std::optional<QString> storagePathOf(const LibraryState& library)
{
    return library.storage ? std::optional(library.storage->path) : std::nullopt;
}

// Whether two track lists name the same tracks at the same places in the same order. Lists that share
// their data (no reload happened) answer at once.
inline bool sameTracksAndFiles(const QList<Track>& a, const QList<Track>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.constData() == b.constData()) {
        return true;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).id != b.at(i).id || a.at(i).path != b.at(i).path) {
            return false;
        }
    }
    return true;
}

inline bool sameData(const QList<Track>& a, const QList<Track>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

inline bool sameData(const QList<Playlist>& a, const QList<Playlist>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

// A library that keeps changing while queues are built is followed this many times, then taken as it is.
constexpr int kQueueBuildAttempts = 3;

}  // namespace corvan::playback_internal
