#pragma once

#include "core/app_support_dirs.h"
#include "core/json.h"
#include "models/storage_info.h"
#include "platform/folder_picker.h"
#include "platform/platform_services.h"
#include "platform/tag_reader.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace corvan {

// Readable QCOMPARE failures for whole states.
inline char* toString(const StorageInfo& info)
{
    return qstrdup(describe(info).toUtf8().constData());
}
inline char* toString(const StorageState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}
inline char* toString(const Track& track)
{
    return qstrdup(describe(track).toUtf8().constData());
}
inline char* toString(const Playlist& playlist)
{
    return qstrdup(describe(playlist).toUtf8().constData());
}
inline char* toString(const LibraryState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace test {

// A private folder tree per test: the application support folders and music folders.
class TestDirs {
public:
    TestDirs();

    QString root() const { return m_dir.path(); }
    AppSupportDirs appSupportDirs() const;
    // A folder under the tree, created with its parents.
    QString makeFolder(const QString& relativePath) const;
    QString path(const QString& relativePath) const;

private:
    QTemporaryDir m_dir;
};

// Compact JSON text, for QCOMPARE of JSON values.
inline QString dump(const Json& json)
{
    return fromStd(json.dump());
}

void writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);
Json readJson(const QString& path);
void writeJson(const QString& path, const Json& json);

StorageInfo storage(
    const QString& id, const QString& path, std::optional<QString> linkedVaultId = std::nullopt);

// Waits (processing events) until the controller's first load has finished.
void waitUntilLoaded(StorageController& controller);

// A tag reader with prepared answers by file name (the last path component); files it does not know
// read as untagged audio, and names in `unreadable` fail. Prepare it before a scan starts: reads
// happen on worker threads.
class FakeTagReader final : public TagReader {
public:
    QHash<QString, AudioTag> tags;
    QSet<QString> unreadable;
    // While set, reads (which run on worker threads) wait: lets a test act while a scan reads tags.
    mutable std::atomic<bool> hold {false};
    mutable std::atomic<int> readsStarted {0};

    std::optional<AudioTag> read(const QString& path) const override;
};

// Platform services for tests: the given fakes, nothing else.
inline PlatformServices platformWith(TagReader& tagReader, FolderPicker* folderPicker = nullptr)
{
    PlatformServices services;
    services.tagReader = &tagReader;
    services.folderPicker = folderPicker;
    return services;
}

// A task without a value as one with a dummy value, for the helpers below.
inline QCoro::Task<bool> valueOf(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

template <typename T>
QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> catchingTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    try {
        T value = co_await std::move(task);
        co_return std::pair<std::optional<T>, std::exception_ptr>(std::move(value), nullptr);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::pair<std::optional<T>, std::exception_ptr>(std::nullopt, error);
}

// Runs a task to its end like QCoro::waitFor, but rethrows what the task throws: QCoro 0.8's waitFor
// never returns from a task that throws.
template <typename T>
T waitOrThrow(QCoro::Task<T> task)
{
    auto outcome = QCoro::waitFor(catchingTask(std::move(task)));
    if (outcome.second) {
        std::rethrow_exception(outcome.second);
    }
    return std::move(*outcome.first);
}

// The same for a task without a value.
inline void waitOrThrow(QCoro::Task<> task)
{
    auto outcome = QCoro::waitFor(catchingTask(valueOf(std::move(task))));
    if (outcome.second) {
        std::rethrow_exception(outcome.second);
    }
}

// A folder picker that answers at once with a prepared answer.
class FakeFolderPicker final : public FolderPicker {
public:
    std::optional<QString> answer;
    int calls = 0;

    QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent) override;
};

}  // namespace test
}  // namespace corvan
