#include "services/download_failure_queue_file.h"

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

// The file is a few kilobytes at most (one entry per missing content), so it is read and written on the
// event loop.
QList<DownloadFailureQueueItem> readDownloadFailureQueueFile(
    const QString& currentFile, const QString& legacyFile)
{
    QString file;
    if (QFileInfo::exists(currentFile)) {
        file = currentFile;
    } else if (QFileInfo::exists(legacyFile)) {
        file = legacyFile;
    } else {
        QDir().mkpath(QFileInfo(currentFile).absolutePath());
        return {};
    }
    QList<DownloadFailureQueueItem> items;
    // Throws FileSystemError when the file exists but cannot be read.
    const std::optional<QByteArray> bytes = readFileIfExists(file);
    if (!bytes || bytes->trimmed().isEmpty()) {
        return items;
    }
    Json json;
    try {
        json = parseJson(*bytes);
    } catch (const std::exception&) {
        // Undecodable text reads as an empty queue, like a blank file; a damaged current file is kept
        // aside rather than overwritten by the next change.
        if (file == currentFile) {
            moveAsideCorruptFile(file);
        }
    }
    if (!json.is_array()) {
        return items;
    }
    const Timestamp now = nowTimestamp();
    for (const Json& element : json) {
        if (!element.is_object()) {
            continue;
        }
        DownloadFailureQueueItem item = itemFromJson(element, now);
        if (item.vaultId.isEmpty() || !isLowerHex64(item.contentSha256)) {
            continue;
        }
        items.append(std::move(item));
    }
    return items;
}

void writeDownloadFailureQueueFile(const QString& file, QList<DownloadFailureQueueItem> items)
{
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        return a.vaultId != b.vaultId ? a.vaultId < b.vaultId : a.contentSha256 < b.contentSha256;
    });
    Json json = Json::array();
    for (const DownloadFailureQueueItem& item : items) {
        json.push_back(itemToJson(item));
    }
    writeFileAtomically(file, prettyJson(json));
}

}  // namespace corvan
