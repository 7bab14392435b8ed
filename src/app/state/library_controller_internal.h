#pragma once

// What the parts of LibraryController (library_controller*.cpp) share and nothing else uses.
#include "core/errors.h"
#include "core/time.h"
#include "models/playlist.h"
#include "services/library_context_store.h"

#include <QString>
#include <QUuid>

#include <chrono>
#include <optional>

namespace corvan::library_internal {

inline QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Writes one context file; the failure's text, or nothing. Runs on a pool thread.
inline std::optional<QString> writeContextFile(
    const LibraryContextStore& store, const QString& storagePath, const LibraryContext& context)
{
    try {
        store.save(storagePath, context);
    } catch (const FileSystemError& error) {
        return error.message();
    }
    return std::nullopt;
}

// What _normalizePlaylists would change: a missing uid, or a time of change under one millisecond (never
// set).
inline bool playlistNeedsNormalizing(const Playlist& playlist)
{
    return playlist.playlistUid.isEmpty() || toMicros(playlist.updatedAt) < 1000;
}

// How often and how long a storage change or disposal waits for a running scan (200 × 25 ms = 5 s).
constexpr int kScanWaitChecks = 200;
constexpr std::chrono::milliseconds kScanWaitStep {25};
// How long after a storage change the memory the previous library held is handed back.
constexpr int kReleaseAfterChangeMs = 3000;

}  // namespace corvan::library_internal
