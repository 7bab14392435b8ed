#pragma once

#include "services/download_failure_queue_store.h"

#include <QList>
#include <QString>

namespace corvan {

// The queue file's rules, apart from the store's awaited operations.

// The entries of the queue file in file order: read from `currentFile`, else from `legacyFile`, else none
// (and the folder of `currentFile` is made). Elements that are not objects, have no vault id or no valid
// content id are skipped; a time that is missing or does not parse reads as now. Undecodable text reads as no
// entries, and a damaged current file is moved aside. Throws FileSystemError when a file exists but cannot be
// read.
QList<DownloadFailureQueueItem> readDownloadFailureQueueFile(
    const QString& currentFile, const QString& legacyFile);

// Replaces `file` atomically with `items` as a JSON array sorted by vault id, then content id.
// Throws FileSystemError when the file cannot be written.
void writeDownloadFailureQueueFile(const QString& file, QList<DownloadFailureQueueItem> items);

}  // namespace corvan
