#pragma once

#include "core/app_support_dirs.h"
#include "core/time.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace corvan {

// One content whose blob download failed with 404 on a server storage, waiting to be reported to the
// service.
struct DownloadFailureQueueItem {
    QString vaultId;  // non-empty
    QString contentSha256;  // 64 lowercase hexadecimal characters
    Timestamp firstSeenAt {};  // the entry's first 404
    Timestamp lastSeenAt {};  // its latest 404
    Timestamp nextReportAt {};  // due from then on; the latest 404, so an entry is due at once
    int attempts = 1;  // 404s since the entry was created

    friend bool operator==(const DownloadFailureQueueItem&, const DownloadFailureQueueItem&) = default;
};

QString describe(const DownloadFailureQueueItem& item);

// The persisted queue of failed downloads, "download_failures.json" in the application support folder
// (read from the legacy folder while the current one has no such file; always written to the current
// one). A JSON array sorted by vault id, then content id, replaced atomically on every change. Loaded on
// first use and kept in memory; a load that fails leaves it unloaded, so the next operation tries again.
// One store exists per process; its operations run on the event loop one after another.
class DownloadFailureQueueStore {
public:
    static constexpr int maxReported = 100;

    explicit DownloadFailureQueueStore(AppSupportDirs dirs);

    // Records one 404 of `contentId` at `time` on `vaultId`: a new entry, or one more attempt of the
    // existing one (which keeps its first time). Nothing for an empty vault id or an invalid content id.
    // Throws FileSystemError when the file cannot be written.
    QCoro::Task<> upsert404(QString contentId, Timestamp time, QString vaultId);
    // Removes these contents of `vaultId`; the file is rewritten only when something was removed.
    QCoro::Task<> removeMany(QStringList contentIds, QString vaultId);
    // The entries of `vaultId` due now, earliest next report first, at most maxReported.
    QCoro::Task<QList<DownloadFailureQueueItem>> takeDue(QString vaultId);

    // The queue file's current and legacy paths.
    QString currentFile() const;
    QString legacyFile() const;

private:
    void _ensureLoaded();
    void _persist() const;
    static QString _key(const QString& vaultId, const QString& contentId);

    AppSupportDirs m_dirs;
    QMap<QString, DownloadFailureQueueItem> m_items;  // by vault id + "::" + content id
    bool m_loaded = false;
};

}  // namespace corvan
