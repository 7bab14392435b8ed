#pragma once

#include "models/track.h"
#include "services/library_scanner.h"

#include <QList>
#include <QSet>
#include <QString>

namespace corvan {

// The parts of a scan that look at every file and every track at once. Pure functions of copies, so that
// they run on worker threads and the window goes on meanwhile, however large the storage.

// The listing of a storage and its fingerprint.
struct Listing {
    QList<FileMeta> files;
    QString fingerprint;
};

// Which track of the database each listed file belongs to: the one at its path, else a moved one with
// its signature (the size in bytes, a colon and the modification time in whole milliseconds) whose own
// path is no longer listed and which no earlier file claimed.
struct ScanPlan {
    QList<Track> existing;  // in database order
    QList<QString> existingPaths;  // normalised against the root
    QList<QString> relativePaths;  // of the listed files, in listing order
    QSet<QString> listedPaths;
    QList<qsizetype> owner;  // per listed file: its track in `existing`, or -1
    // Per listed file: its track records it as it is (same path, size and modification time, the file
    // and its cover there): its tag is not read again and the record is not written again.
    QList<bool> unchanged;
    bool anyVanished = false;  // some track's file is no longer listed (see vanishedTracks)
};

Listing listStorage(const QString& root);
ScanPlan planScan(QList<Track> existing, const QList<FileMeta>& files, const QString& root);
// The tracks whose files are no longer listed and that still have one: copies without the local file
// (they stay in the library, with their playlist entries).
QList<Track> vanishedTracks(const ScanPlan& plan);

}  // namespace corvan
