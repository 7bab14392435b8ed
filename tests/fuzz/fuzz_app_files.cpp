// The player's readers of its own files on arbitrary bytes, as they find them on disk: the settings file
// (app_settings.json), a storage's linkage file, its playback context (context.json) and the queue of failed
// downloads (download_failures.json). None may crash or throw past its contract; what the readers accept
// survives its own writer unchanged.
#include "core/app_support_dirs.h"
#include "core/json.h"
#include "fuzz_require.h"
#include "models/playback_context.h"
#include "models/storage_info.h"
#include "services/app_settings_store.h"
#include "services/download_failure_queue_file.h"
#include "services/storage_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

using namespace corvan;
using namespace Qt::StringLiterals;

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    fuzz::require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "the scratch file opens");
    file.write(bytes);
}

bool isLowerHex64(const QString& text)
{
    static const QRegularExpression pattern(u"^[0-9a-f]{64}$"_s);
    return pattern.match(text).hasMatch();
}

// The queue file read from the current folder or, while that has none, from the legacy one. What is read
// is entries the store can use; the store keeps the last entry of a vault and content (held here in the
// order the writer sorts by), and that survives the writer and a reread unchanged.
void checkDownloadFailureQueue(const QString& root, const QByteArray& bytes, bool legacy)
{
    QDir(root + u"/queue"_s).removeRecursively();
    const QString current = root + u"/queue/current/download_failures.json"_s;
    const QString legacyFile = root + u"/queue/legacy/download_failures.json"_s;
    const QString file = legacy ? legacyFile : current;
    writeFile(file, bytes);

    std::map<std::pair<QString, QString>, DownloadFailureQueueItem> kept;
    for (const DownloadFailureQueueItem& item : readDownloadFailureQueueFile(current, legacyFile)) {
        fuzz::require(
            !item.vaultId.isEmpty() && item.vaultId == item.vaultId.trimmed(), "an entry has a vault");
        fuzz::require(isLowerHex64(item.contentSha256), "an entry has a content id");
        fuzz::require(item.attempts >= 1, "an entry has an attempt");
        kept.insert_or_assign({item.vaultId, item.contentSha256}, item);
    }
    bool undecodable = false;
    try {
        (void)parseJson(bytes);
    } catch (const std::exception&) {
        undecodable = !bytes.trimmed().isEmpty();
    }
    fuzz::require(
        QFileInfo::exists(file) == (legacy || !undecodable), "only a damaged current file moves aside");

    QList<DownloadFailureQueueItem> items;
    for (const auto& entry : kept) {
        items.append(entry.second);
    }
    writeDownloadFailureQueueFile(current, items);
    fuzz::require(
        readDownloadFailureQueueFile(current, legacyFile) == items, "the queue survives its writer");
}

}  // namespace

// The readers log what they refuse: not wanted a million times over.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // In memory where the system has it: a disk makes this target ten times slower.
    static QTemporaryDir scratch(QDir(u"/dev/shm"_s).exists() ? u"/dev/shm/corvan-fuzz-XXXXXX"_s
                                                              : QDir::tempPath() + u"/corvan-fuzz-XXXXXX"_s);
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString root = scratch.path();
    // A file the reader refused is moved aside: start every input from an empty settings folder.
    QDir(root + u"/support"_s).removeRecursively();

    // The settings file: whatever is there reads as settings; an accepted file round-trips.
    const AppSupportDirs dirs {root + u"/support"_s, root + u"/legacy"_s};
    writeFile(dirs.current + u"/app_settings.json"_s, bytes);
    const AppSettings settings = AppSettingsStore(dirs).load();
    fuzz::require(AppSettings::fromJson(settings.toJson()) == settings, "read settings survive their writer");

    // A storage's linkage file: an object or nothing.
    const QString music = root + u"/music"_s;
    const StorageService storageService;
    writeFile(storageService.linkageFilePath(music), bytes);
    if (const auto linkage = storageService.readLinkage(music)) {
        fuzz::require(linkage->is_object(), "a linkage is an object");
    }

    checkDownloadFailureQueue(root, bytes, false);
    checkDownloadFailureQueue(root, bytes, true);

    // The playback context: the reader's one refusal is std::invalid_argument.
    const Json json = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (!json.is_discarded()) {
        try {
            const LibraryContext context = LibraryContext::fromJson(json);
            fuzz::require(LibraryContext::fromJson(context.toJson()) == context, "a context round-trips");
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
