#include "services/download_failure_queue_store.h"

#include "core/files.h"
#include "core/json.h"
#include "services/sync_json.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const QString kFileName = u"download_failures.json"_s;

bool isLowerHex64(const QString& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

// A time member: ISO-8601 in UTC, or `now` when it is missing or does not parse.
Timestamp timeMember(const Json& object, const char* key, Timestamp now)
{
    const std::optional<QString> text = jsonString(object, key);
    return text ? parseIsoTimestamp(*text).value_or(now) : now;
}

int attemptsMember(const Json& object)
{
    const Json& value = jsonMember(object, "attempts");
    qint64 attempts = 0;
    if (value.is_number()) {
        attempts = _asInt(value);
    } else if (value.is_string()) {
        bool ok = false;
        attempts = fromStd(value.get<std::string>()).trimmed().toLongLong(&ok);
        attempts = ok ? attempts : 0;
    }
    return attempts < 1 ? 1 : int(std::min<qint64>(attempts, std::numeric_limits<int>::max()));
}

DownloadFailureQueueItem itemFromJson(const Json& object, Timestamp now)
{
    DownloadFailureQueueItem item;
    item.vaultId = jsonString(object, "vault_id").value_or(QString()).trimmed();
    item.contentSha256 = jsonString(object, "content_sha256").value_or(QString()).trimmed().toLower();
    item.firstSeenAt = timeMember(object, "first_seen_at", now);
    item.lastSeenAt = timeMember(object, "last_seen_at", now);
    item.nextReportAt = timeMember(object, "next_report_at", now);
    item.attempts = attemptsMember(object);
    return item;
}

Json itemToJson(const DownloadFailureQueueItem& item)
{
    Json json = Json::object();
    json["vault_id"] = toStd(item.vaultId);
    json["content_sha256"] = toStd(item.contentSha256);
    json["first_seen_at"] = toStd(toIsoUtc(item.firstSeenAt));
    json["last_seen_at"] = toStd(toIsoUtc(item.lastSeenAt));
    json["next_report_at"] = toStd(toIsoUtc(item.nextReportAt));
    json["attempts"] = item.attempts;
    return json;
}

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
    QString file;
    if (QFileInfo::exists(currentFile())) {
        file = currentFile();
    } else if (QFileInfo::exists(legacyFile())) {
        file = legacyFile();
    } else {
        QDir().mkpath(m_dirs.current);
    }
    if (!file.isEmpty()) {
        // Throws FileSystemError when the file exists but cannot be read: the store stays unloaded.
        const std::optional<QByteArray> bytes = readFileIfExists(file);
        if (bytes && !bytes->trimmed().isEmpty()) {
            Json json;
            try {
                json = parseJson(*bytes);
            } catch (const std::exception&) {
                // Undecodable text reads as an empty queue, like a blank file; a damaged current file is
                // kept aside rather than overwritten by the next change.
                if (file == currentFile()) {
                    moveAsideCorruptFile(file);
                }
            }
            if (json.is_array()) {
                m_items.clear();
                const Timestamp now = nowTimestamp();
                for (const Json& element : json) {
                    if (!element.is_object()) {
                        continue;
                    }
                    DownloadFailureQueueItem item = itemFromJson(element, now);
                    if (item.vaultId.isEmpty() || !isLowerHex64(item.contentSha256)) {
                        continue;
                    }
                    m_items.insert(_key(item.vaultId, item.contentSha256), std::move(item));
                }
            }
        }
    }
    m_loaded = true;
}

void DownloadFailureQueueStore::_persist() const
{
    QList<DownloadFailureQueueItem> items = m_items.values();
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.vaultId != b.vaultId ? a.vaultId < b.vaultId : a.contentSha256 < b.contentSha256;
    });
    Json json = Json::array();
    for (const DownloadFailureQueueItem& item : items) {
        json.push_back(itemToJson(item));
    }
    writeFileAtomically(currentFile(), prettyJson(json));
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
        item.attempts = existing->attempts + 1;
    } else {
        item.vaultId = vault;
        item.contentSha256 = *id;
        item.firstSeenAt = time;
        item.attempts = 1;
    }
    item.lastSeenAt = time;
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
    std::stable_sort(
        due.begin(), due.end(), [](const auto& a, const auto& b) { return a.nextReportAt < b.nextReportAt; });
    if (due.size() > maxReported) {
        due.resize(maxReported);
    }
    co_return due;
}

}  // namespace corvan
