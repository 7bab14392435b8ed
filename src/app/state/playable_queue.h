#pragma once

#include "models/track.h"
#include "platform/audio_player.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvan {

// The path rules of playback and the playable part of a list of tracks. Pure functions of their
// arguments (the file checks aside), so that a whole scope can be checked on a worker thread.

// Where a track's file is: the stored path when there is no storage, when it is a "content://" location
// or absolute, or when the storage itself is a "content://" location; else the storage path joined with
// it, normalized.
QString resolvePlaybackPath(const std::optional<QString>& storagePath, const Track& track);
// The cover to show for a track, by the same rules; nothing without one, or for a relative cover under a
// "content://" storage.
std::optional<QString> resolvePlaybackArtworkPath(
    const std::optional<QString>& storagePath, const Track& track);
// Marked as having its file here, or (not a "content://" location and) its file exists.
bool isLocallyPresent(const QString& resolvedPath, const Track& track);
// The file exists, holds at least one byte and has an extension the player takes.
bool isPlayableOnDevice(const QString& resolvedPath);

// What the handler currently holds, to tell whether a new queue is the same one (same tracks, same files).
struct HeldQueue {
    QList<Track> tracks;
    QStringList paths;  // as the handler resolved them when it loaded the queue
};

// The playable tracks of a list, kept in order, with their resolved files (built where the files were
// checked, so that the event loop copies no records of a long queue).
struct PlayableQueue {
    QList<Track> ordered;
    QStringList paths;  // the resolved file of each track, in the same order
    QList<qint64> ids;
    QList<AudioPlayer::Source> sources;  // the player's entries: each path with its track's id
    bool heldAlready = false;  // the handler holds exactly these tracks with these files

    const QList<Track>& tracks() const { return ordered; }
    const Track& at(qsizetype index) const { return ordered.at(index); }
    qsizetype size() const { return ordered.size(); }
    bool isEmpty() const { return ordered.isEmpty(); }
};

// The playable tracks of `tracks` (locally present and playable on this device), in their order; checks
// every file (a worker thread's job).
PlayableQueue playableOf(const std::optional<QString>& storagePath, const QList<Track>& tracks);
// Playable tracks in the order of `order` when given (ids without a playable track are dropped), compared
// with `held`. No file is checked.
PlayableQueue arrangedQueue(
    const PlayableQueue& playable, const std::optional<QList<qint64>>& order, const HeldQueue& held);

// The playable tracks of `tracks` (locally present and playable on this device), in their order, or in
// the order of `order` when given (ids without a playable track are dropped), compared with `held`.
// Checks every file: meant for a worker thread; everything it reads is a copy.
PlayableQueue buildPlayableQueue(const std::optional<QString>& storagePath, const QList<Track>& tracks,
    const std::optional<QList<qint64>>& order, const HeldQueue& held);

}  // namespace corvan
