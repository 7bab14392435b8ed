#include "services/library_scanner.h"

#include "core/errors.h"
#include "core/worker.h"

#include <QFile>
#include <QFuture>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr std::array<const char*, 8> kAudioExtensions {
    ".mp3", ".m4a", ".flac", ".ogg", ".wav", ".aiff", ".alac", ".aac"};

// The extension test on the raw bytes of a name, ASCII case-insensitive, without building a QString.
bool isAudioName(const char* name, size_t length)
{
    const char* dot = static_cast<const char*>(memrchr(name, '.', length));
    if (dot == nullptr || dot == name) {
        return false;
    }
    const size_t extensionLength = length - size_t(dot - name);
    for (const char* extension : kAudioExtensions) {
        if (std::strlen(extension) == extensionLength && strncasecmp(dot, extension, extensionLength) == 0) {
            return true;
        }
    }
    return false;
}

bool isExcludedFolder(const char* name)
{
    return std::strcmp(name, ".corvan") == 0 || std::strcmp(name, "_corvan") == 0;
}

[[noreturn]] void walkFailed(const QByteArray& path, int error)
{
    throw FileSystemError(
        u"Cannot list "_s + QFile::decodeName(path) + u": "_s + QString::fromLocal8Bit(std::strerror(error)));
}

qint64 modifiedMillis(const struct stat& st)
{
    // tv_nsec is never negative, so this rounds down also before the epoch.
    return qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
}

// Walks one directory (given as an open descriptor, which this takes over). `prefix` is the
// directory's absolute path with a trailing separator.
void walk(int directoryFd, QByteArray& prefix, QList<FileMeta>& files)
{
    DIR* directory = fdopendir(directoryFd);
    if (directory == nullptr) {
        const int error = errno;
        close(directoryFd);
        walkFailed(prefix, error);
    }
    const auto closeDirectory = qScopeGuard([directory] { closedir(directory); });
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                walkFailed(prefix, errno);
            }
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        unsigned char type = entry->d_type;
        struct stat st { };
        bool haveStat = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                walkFailed(prefix + name, errno);
            }
            haveStat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            if (isExcludedFolder(name)) {
                continue;
            }
            const int childFd = openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const qsizetype length = prefix.size();
            prefix.append(name).append('/');
            if (childFd < 0) {
                walkFailed(prefix, errno);
            }
            walk(childFd, prefix, files);
            prefix.truncate(length);
        } else if (type == DT_REG) {
            const size_t nameLength = std::strlen(name);
            if (!isAudioName(name, nameLength)) {
                continue;
            }
            if (!haveStat && fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                walkFailed(prefix + name, errno);
            }
            if (!S_ISREG(st.st_mode)) {
                continue;
            }
            files.append({QFile::decodeName(prefix + QByteArray(name, qsizetype(nameLength))),
                qint64(st.st_size), modifiedMillis(st)});
        }
        // Symbolic links, sockets, devices: never followed, never listed.
    }
}

}  // namespace

QString LibraryScanner::extensionOf(QStringView path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QStringView name = path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) {
        return {};
    }
    return name.mid(dot).toString().toLower();
}

bool LibraryScanner::isAudioFileName(QStringView fileName)
{
    const QByteArray bytes = fileName.toUtf8();
    const qsizetype slash = bytes.lastIndexOf('/');
    return isAudioName(bytes.constData() + slash + 1, size_t(bytes.size() - slash - 1));
}

QList<FileMeta> LibraryScanner::_listAudioFilesSync(const QString& rootPath)
{
    QList<FileMeta> files;
    QByteArray prefix = QFile::encodeName(rootPath);
    while (prefix.size() > 1 && prefix.endsWith('/')) {
        prefix.chop(1);
    }
    // The root itself may lie inside an excluded folder: then every path under it is excluded.
    const QByteArray withSeparator = prefix + '/';
    if (withSeparator.contains("/.corvan/") || withSeparator.contains("/_corvan/")) {
        return files;
    }
    const int rootFd = open(prefix.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return files;
        }
        walkFailed(prefix, errno);
    }
    if (!prefix.endsWith('/')) {
        prefix.append('/');
    }
    walk(rootFd, prefix, files);
    std::sort(
        files.begin(), files.end(), [](const FileMeta& a, const FileMeta& b) { return a.path < b.path; });
    return files;
}

namespace {

// The worker's answer: exceptions do not cross QtConcurrent with their message, so failures travel as
// text and are thrown again on the event loop.
struct WalkResult {
    QList<FileMeta> files;
    std::optional<QString> error;
};

WalkResult walkInWorker(const QString& rootPath)
{
    try {
        return {LibraryScanner::_listAudioFilesSync(rootPath), std::nullopt};
    } catch (const FileSystemError& error) {
        return {{}, error.message()};
    }
}

}  // namespace

QCoro::Task<QList<FileMeta>> LibraryScanner::listAudioFiles(QString rootPath)
{
    QFuture<WalkResult> walking = QtConcurrent::run(&workerPool(), walkInWorker, rootPath);
    WalkResult result = co_await walking;
    if (result.error) {
        throw FileSystemError(*result.error);
    }
    co_return std::move(result.files);
}

QString LibraryScanner::fingerprintForFiles(const QList<FileMeta>& files)
{
    QByteArray text;
    text.reserve(3 + files.size() * 96);
    text.append("v2\n");
    for (const FileMeta& file : files) {
        text.append(file.path.toUtf8()).append('|').append(QByteArray::number(file.size)).append('|');
        text.append(QByteArray::number(file.modifiedMs)).append('\n');
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_Digest(text.constData(), size_t(text.size()), digest.data(), &length, EVP_sha1(), nullptr);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), length).toHex());
}

}  // namespace corvan
