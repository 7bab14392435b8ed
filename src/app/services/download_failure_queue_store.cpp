/*
 * Keeps failed downloads in a map mirrored in a JSON file, one entry per pair of vault and content
 * id. The operations clean their arguments first, return early when nothing usable is left, and
 * load the file on first use. upsert404 and removeMany write the whole map back after a change;
 * takeDue only reads, so an entry stays queued until removeMany drops it.
 */
#include "services/download_failure_queue_store.h"

#include "core/files.h"
#include "services/download_failure_queue_file.h"
#include "services/sync_json.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const QString kFileName = u"download_failures.json"_s;

}  // namespace

QString describe(const DownloadFailureQueueItem& item)
{
    return u"DownloadFailureQueueItem(%1, %2, first %3, last %4, next %5, attempts %6)"_s.arg(item.vaultId,
        item.contentSha256, toIsoUtc(item.firstSeenAt), toIsoUtc(item.lastSeenAt),
        toIsoUtc(item.nextReportAt), QString::number(item.attempts));
}

DownloadFailureQueueStore::DownloadFailureQueueStore(AppSupportDirs dirs) : m_dirs(std::move(dirs))
{
}

QString DownloadFailureQueueStore::currentFile() const
{
    return joinPath(m_dirs.current, kFileName);
}

QString DownloadFailureQueueStore::legacyFile() const
{
    return joinPath(m_dirs.legacy, kFileName);
}

// Both parts must already be trimmed and normalised, as the callers see to; another spelling of
// the same id would make a second entry.
QString DownloadFailureQueueStore::_key(const QString& vaultId, const QString& contentId)
{
    return vaultId + u"::"_s + contentId;
}

// The file is a few kilobytes at most (one entry per missing content), so it is read and written on the
// event loop; one load at a time holds trivially.
void DownloadFailureQueueStore::_ensureLoaded()
{
    if (m_loaded) {
        return;
    }
    m_items.clear();
    for (DownloadFailureQueueItem& item : readDownloadFailureQueueFile(currentFile(), legacyFile())) {
        // Built before the move below, which may empty the item's strings. If the file holds a
        // pair twice, the later entry replaces the earlier one.
        const QString key = _key(item.vaultId, item.contentSha256);
        m_items.insert(key, std::move(item));
    }
    // Set last: if reading the file throws, the next operation tries to load again.
    m_loaded = true;
}

void DownloadFailureQueueStore::_persist() const
{
    writeDownloadFailureQueueFile(currentFile(), m_items.values());
}

QCoro::Task<> DownloadFailureQueueStore::upsert404(QString contentId, Timestamp time, QString vaultId)
{
    const QString vault = vaultId.trimmed();
    const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
    if (vault.isEmpty() || !id) {
        co_return;
    }
    _ensureLoaded();
    const QString key = _key(vault, *id);
    DownloadFailureQueueItem item;
    const auto existing = m_items.constFind(key);
    if (existing != m_items.constEnd()) {
        item = *existing;
        // A known entry keeps its firstSeenAt and only counts up, for example from 3 to 4
        // attempts.
        item.attempts = existing->attempts + 1;
    } else {
        item.vaultId = vault;
        item.contentSha256 = *id;
        item.firstSeenAt = time;
        item.attempts = 1;
    }
    item.lastSeenAt = time;
    // No delay is added, so takeDue returns the entry as soon as the clock has reached the given
    // time.
    item.nextReportAt = time;
    m_items.insert(key, item);
    _persist();
}

QCoro::Task<> DownloadFailureQueueStore::removeMany(QStringList contentIds, QString vaultId)
{
    const QString vault = vaultId.trimmed();
    if (vault.isEmpty()) {
        co_return;
    }
    QStringList ids;
    for (const QString& contentId : std::as_const(contentIds)) {
        const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
        if (id && !ids.contains(*id)) {
            ids.append(*id);
        }
    }
    if (ids.isEmpty()) {
        co_return;
    }
    _ensureLoaded();
    bool removed = false;
    for (const QString& id : std::as_const(ids)) {
        // remove() stands to the left of ||, so it runs for each id; the other way round,
        // short-circuiting would skip the remaining ids after the first hit.
        removed = m_items.remove(_key(vault, id)) > 0 || removed;
    }
    if (removed) {
        _persist();
    }
}

QCoro::Task<QList<DownloadFailureQueueItem>> DownloadFailureQueueStore::takeDue(QString vaultId)
{
    const QString vault = vaultId.trimmed();
    if (vault.isEmpty()) {
        co_return {};
    }
    _ensureLoaded();
    const Timestamp now = nowTimestamp();
    QList<DownloadFailureQueueItem> due;
    for (const DownloadFailureQueueItem& item : std::as_const(m_items)) {
        if (item.vaultId == vault && item.nextReportAt <= now) {
            due.append(item);
        }
    }
    // Sorted before the cut, so the entries with the earliest report time are kept. Those beyond
    // maxReported remain in m_items for a later call.
    std::stable_sort(
        due.begin(), due.end(), [](const auto& a, const auto& b) { return a.nextReportAt < b.nextReportAt; });
    if (due.size() > maxReported) {
        due.resize(maxReported);
    }
    co_return due;
}

}  // namespace corvan
