/*
 * Gives tests a temporary folder tree, file and JSON helpers, and fakes for the tag reader and the
 * folder picker. The tree is deleted with its TestDirs, so that object must outlive whatever still
 * uses its paths. A folder that cannot be created ends the process through qFatal, so callers get
 * no error to handle.
 */
#include "test_support.h"

#include "core/files.h"

#include <QDir>
#include <QFile>
#include <QThread>

using namespace Qt::StringLiterals;

namespace corvan::test {

TestDirs::TestDirs()
{
    if (!m_dir.isValid()) {
        qFatal("cannot create a temporary folder");
    }
}

AppSupportDirs TestDirs::appSupportDirs() const
{
    return {path(u"support/corvan"_s), path(u"support/velloquin"_s)};
}

QString TestDirs::makeFolder(const QString& relativePath) const
{
    const QString folder = path(relativePath);
    if (!QDir().mkpath(folder)) {
        qFatal("cannot create a fixture folder");
    }
    return folder;
}

QString TestDirs::path(const QString& relativePath) const
{
    return m_dir.filePath(relativePath);
}

void writeFile(const QString& path, const QByteArray& content)
{
    writeFileAtomically(path, content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives empty bytes, the same result as an empty file.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

Json readJson(const QString& path)
{
    return parseJson(readFile(path));
}

void writeJson(const QString& path, const Json& json)
{
    writeFile(path, prettyJson(json));
}

StorageInfo storage(const QString& id, const QString& path, std::optional<QString> linkedVaultId)
{
    StorageInfo info;
    info.id = id;
    info.path = path;
    info.name = QDir(path).dirName();
    info.linkedVaultId = std::move(linkedVaultId);
    return info;
}

void waitUntilLoaded(StorageController& controller)
{
    // On a timeout the macro records a failure and returns from this helper only; the caller runs
    // on.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.state().isLoading, 10000);
}

std::optional<AudioTag> FakeTagReader::read(const QString& path) const
{
    // Counted before the wait, so a test can see that a read has begun while `hold` keeps it here.
    ++readsStarted;
    while (hold) {
        QThread::msleep(1);
    }
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    if (unreadable.contains(name)) {
        return std::nullopt;
    }
    return tags.value(name, AudioTag {});
}

QCoro::Task<std::optional<QString>> FakeFolderPicker::pickDirectory(QWidget*)
{
    ++calls;
    co_return answer;
}

}  // namespace corvan::test
