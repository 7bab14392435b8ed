// The readers of the sync service's answers on arbitrary bytes, and the path rules every path from the
// service goes through before this program writes, renames or deletes a file. The answer readers are
// lenient and never throw; a path the confinement rule lets through must land inside the storage folder
// however the folder's links resolve.
#include "core/json.h"
#include "fuzz_require.h"
#include "models/sync_exchange.h"
#include "services/storage_service.h"
#include "state/library_controller.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvan;
using namespace Qt::StringLiterals;

namespace {

bool isWithin(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root + u'/');
}

// A scratch storage folder with links that lead out of it, beside a folder outside it.
struct Scratch {
    QTemporaryDir dir {QDir(u"/dev/shm"_s).exists() ? u"/dev/shm/corvan-fuzz-XXXXXX"_s
                                                    : QDir::tempPath() + u"/corvan-fuzz-XXXXXX"_s};
    QString storage;
    QString canonicalStorage;
    QStringList roots;  // the storage folder as callers may name it

    Scratch()
    {
        fuzz::require(dir.isValid(), "the scratch folder is made");
        const QString base = dir.path();
        storage = base + u"/storage"_s;
        const QString outside = base + u"/outside"_s;
        fuzz::require(QDir().mkpath(storage + u"/tracks/sub"_s) && QDir().mkpath(outside + u"/deep"_s),
            "the scratch folders are made");
        QFile track(storage + u"/tracks/a.mp3"_s);
        fuzz::require(track.open(QIODevice::WriteOnly), "the scratch track is made");
        const auto link = [](const QString& target, const QString& at) {
            fuzz::require(
                ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0,
                "a scratch link is made");
        };
        link(outside, storage + u"/out"_s);  // absolute, leads out
        link(u"../outside"_s, storage + u"/tracks/sub/rel"_s);  // relative, leads out
        link(u".."_s, storage + u"/up"_s);  // the storage's parent
        link(base + u"/nowhere"_s, storage + u"/dangling"_s);
        link(u"loop"_s, storage + u"/loop"_s);
        link(u"tracks"_s, storage + u"/inner"_s);  // stays inside
        link(storage, base + u"/storage-link"_s);  // the storage folder itself reached through a link
        canonicalStorage = canonical(storage).value_or(QString());
        fuzz::require(!canonicalStorage.isEmpty(), "the storage folder resolves");
        roots = {storage, storage + u'/', base + u"/storage-link"_s, base + u"/outside/../storage"_s};
    }

    // The resolved path of an existing file or link; nothing when it does not resolve.
    static std::optional<QString> canonical(const QString& path)
    {
        char resolved[PATH_MAX];
        if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr) {
            return std::nullopt;
        }
        return QFile::decodeName(resolved);
    }

    // Where a write to `path` lands, resolved by the system rather than by Qt: the deepest part of the path
    // that exists (a link counts, dangling or not), resolved; nothing when that does not resolve.
    static std::optional<QString> landing(const QString& path)
    {
        QString probe = path;
        struct stat status { };
        while (::lstat(QFile::encodeName(probe).constData(), &status) != 0) {
            const qsizetype slash = probe.lastIndexOf(u'/');
            if (slash <= 0) {
                return u"/"_s;
            }
            probe.truncate(slash);
        }
        return canonical(probe);
    }
};

Scratch& scratch()
{
    static Scratch instance;
    return instance;
}

// The invariant of the confinement rule for one path and one way of naming the storage folder.
void checkConfined(const QString& relative, const QString& root)
{
    const std::optional<QString> path = LibraryController::_confinedStoragePath(relative, root);
    if (!path) {
        return;
    }
    const QString cleanRoot = QDir::cleanPath(root);
    fuzz::require(QDir::cleanPath(*path) == *path, "a confined path is clean");
    fuzz::require(*path != cleanRoot && isWithin(*path, cleanRoot), "a confined path lies in the folder");
    const std::optional<QString> landing = Scratch::landing(*path);
    fuzz::require(landing.has_value(), "a confined path resolves");
    fuzz::require(isWithin(*landing, scratch().canonicalStorage), "a confined path lands in the folder");
}

// Every rule for a path from the service, the way a received track path goes through them.
void checkPath(const QString& received)
{
    for (const QString& root : std::as_const(scratch().roots)) {
        const QString relative = LibraryController::_normalizeSyncedRelativePath(received, root);
        if (!StorageService::isContentUri(relative)) {
            fuzz::require(!relative.startsWith(u'/') && !relative.startsWith(u'\\'),
                "a normalised path has no leading separator");
        }
        checkConfined(relative, root);
        checkConfined(received, root);
    }
    checkConfined(LibraryController::_stripAbsoluteRoot(received), scratch().storage);
    (void)LibraryController::_normalizeSyncedRelativePath(received, std::nullopt);
}

// Every text member of an event's payload may name a file.
void checkPayloadPaths(const Json& payload)
{
    for (const auto& [key, value] : payload.items()) {
        if (value.is_string()) {
            checkPath(fromStd(value.get<std::string>()));
        }
    }
}

void checkResult(const SyncResult& result)
{
    const QSet<QString> wire {
        u"ready"_s, u"pending_upload"_s, u"expired"_s, u"missing"_s, u"unrecoverable"_s, u"unknown"_s};
    for (const ContentDownloadUrl& offer : result.downloads) {
        fuzz::require(offer.status == u"ready"_s && offer.downloadUrl && !offer.downloadUrl->isEmpty(),
            "a download is a ready offer with a URL");
        if (offer.relativePath) {
            checkPath(*offer.relativePath);
        }
    }
    QSet<QString> keys;
    for (const DownloadAvailabilityStatus& status : result.downloadStatuses) {
        fuzz::require(wire.contains(status.status), "a status is a wire text");
        const QString key = status.contentSha256.trimmed().toLower();
        fuzz::require(!keys.contains(key), "one status per content");
        keys.insert(key);
    }
    for (const VaultEvent& event : result.events) {
        fuzz::require(event.payload.is_object(), "an event's payload is an object");
        checkPayloadPaths(event.payload);
    }
}

}  // namespace

// The readers log what they refuse: not wanted a million times over.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    checkPath(QString::fromUtf8(text, static_cast<qsizetype>(size)));

    const Json json = Json::parse(text, text + size, nullptr, false);
    if (json.is_discarded()) {
        return 0;
    }
    checkResult(SyncResult::fromJson(json));
    // The element readers on their own, on whatever they are handed.
    const auto readElement = [](const Json& element) {
        const ContentDownloadUrl offer = ContentDownloadUrl::fromJson(element);
        fuzz::require(!offer.status.isEmpty(), "an offer has a status");
        (void)DownloadAvailabilityStatus::fromJson(element);
        (void)RepublishTask::fromJson(element);
        (void)readWholeNumber(element);
    };
    readElement(json);
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            if (value.is_array()) {
                for (const Json& element : value) {
                    readElement(element);
                }
            }
        }
    }
    return 0;
}
