#pragma once

#include "core/time.h"
#include "models/track.h"

#include <QString>

#include <optional>

namespace corvan {

// Where downloaded audio lands in a storage folder: the pure path rules of content downloads.

// Whether the path's extension (any case) is one of the audio formats the library reads.
bool _hasAudioExtension(const QString& path);

// A received path made relative to the storage, as LibraryController::_normalizeSyncedRelativePath does.
// Download targets also go through LibraryController::_confinedStoragePath.
QString _sanitizeDownloadRelativePath(const QString& path, const QString& storageRoot);

// "tracks/[artist - ]title-<first 8 uid characters without dashes>.<format>" with artist and title cleaned
// for file names; nothing unless the track has a title and a format and the format is an audio format.
std::optional<QString> _buildReadableRelativePathFromTrack(const Track& track);

// The candidate to use among the sanitised relative paths (in order of preference, empty ones skipped):
// the first that is not an opaque object name and has an audio extension, else the first that is not an
// opaque object name, else the first; empty when there is none.
QString _chooseDownloadRelativePath(const QStringList& candidates);

// A new download file in the system's temporary folder: "corvan_dl_" + the id's hexadecimal characters
// only (so it never holds a separator) + "_" + microseconds since the epoch + ".bin".
QString _tempDownloadFile(const QString& contentId);

// Removes the download and blob files of this user ("corvan_dl_…", "corvan_e2ee_…" and the hidden
// partial downloads ".corvan_dl_…") in `folder` last modified before `olderThan`: leftovers of a process
// that was killed half-way. Returns how many were removed. Blocking file work; run it off the event loop.
int _sweepStaleDownloadTempFiles(const QString& folder, Timestamp olderThan);

}  // namespace corvan
