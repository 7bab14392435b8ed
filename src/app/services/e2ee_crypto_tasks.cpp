// The slow operations of E2eeCryptoService, each run whole on a worker thread and awaited: the master key
// (Argon2id), blobs and content ids. Files are streamed in pieces of e2ee::kStreamChunkLength, so memory
// use does not grow with file size, and each is read once: sealing and opening take the content id of
// the bytes on their way through.
#include "services/e2ee_crypto_service.h"

#include "core/errors.h"
#include "core/worker.h"
#include "services/e2ee_formats.h"
#include "services/e2ee_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2 and RENAME_NOREPLACE (glibc, with _GNU_SOURCE as C++ compilers define it)
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// A content id as the caller gave it, in the form this program writes: 64 lowercase hex digits.
QString normalizedContentId(const QString& contentId)
{
    return contentId.trimmed().toLower();
}

// The content id of everything fed to `digest`, which is spent afterwards.
QString contentIdOf(crypto::HmacSha256& digest)
{
    return QString::fromLatin1(digest.finish().toHex());
}

QString newBlobPath(const QString& folder)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QByteArray random = crypto::randomBytes(4);
    quint32 value = 0;
    std::memcpy(&value, random.constData(), sizeof value);
    // 2^20 values, so masking keeps them uniform.
    const quint32 suffix = value & 0xFFFFFu;
    return QDir(folder).filePath(
        u"corvan_e2ee_"_s + QString::number(micros) + u'_' + QString::number(suffix) + u".bin"_s);
}

// Opens a new, owner-only blob file that did not exist before (a clash of names is retried with another
// random suffix rather than overwriting someone else's file).
void createBlobFile(QFile& blob)
{
    const QString folder = QDir::tempPath();
    if (!QDir().mkpath(folder)) {
        throw FileSystemError(u"Cannot create folder "_s + folder);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        blob.setFileName(newBlobPath(folder));
        if (blob.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly)) {
            return;
        }
        if (!blob.exists()) {
            break;
        }
    }
    throw FileSystemError(u"Cannot create a blob file in "_s + folder + u": "_s + blob.errorString());
}

SealedBlob sealFileToBlob(const QString& sourcePath, const SecretBytes& key, const QByteArray& nonce,
    const SecretBytes& indexKey, const QString& contentId)
{
    QFile source(sourcePath);
    if (!source.exists()) {
        return {};
    }
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(u"Cannot read "_s + sourcePath + u": "_s + source.errorString());
    }
    QFile blob;
    createBlobFile(blob);
    try {
        // The id of exactly the bytes sealed, not of the file as it is before or after: a file edited
        // since its id was taken must not go up under an id it no longer has.
        crypto::HmacSha256 sealed(indexKey.view());
        e2ee::sealBlobStream(source, blob, key, nonce, &sealed);
        if (contentIdOf(sealed) != normalizedContentId(contentId)) {
            blob.remove();
            return SealedBlob {std::nullopt, true};
        }
        // Read back right after by the upload on this machine, which sees what was written once it is out
        // of the file's buffer. No sync to disk: a blob that a crash loses is sealed again by the next sync.
        if (!blob.flush()) {
            throw FileSystemError(u"Cannot write "_s + blob.fileName() + u": "_s + blob.errorString());
        }
    } catch (...) {
        blob.remove();
        throw;
    }
    return SealedBlob {blob.fileName(), false};
}

// The topmost folder in `folder`'s chain that does not exist yet (`folder` itself when only it is
// missing), or empty when `folder` exists. `folder` is absolute and clean.
QString firstMissingFolder(const QString& folder)
{
    QString missing;
    for (QString current = folder; !QFileInfo::exists(current);) {
        missing = current;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current) {
            break;
        }
        current = parent;
    }
    return missing;
}

// Removes the empty folders from `folder` up to and including `topmost`, leaving any that someone
// filled in the meantime (and their parents).
void removeCreatedFolders(const QString& folder, const QString& topmost)
{
    if (topmost.isEmpty()) {
        return;
    }
    for (QString current = folder; current.startsWith(topmost) && QDir().rmdir(current);) {
        if (current == topmost) {
            break;
        }
        current = QFileInfo(current).absolutePath();
    }
}

// Opens a new, empty file beside `targetPath` for its plaintext: ".<name>.corvan-part-<8 hex digits>",
// hidden, and with an extension no audio file has, so that a scan of the folder meanwhile skips it.
// It gets the permissions of any new file (0666 less the umask), which placing it keeps. False when it
// cannot be created.
bool createPartFile(QFile& part, const QString& folder, const QString& targetPath)
{
    const QString prefix = u"."_s;
    const QString infix = u".corvan-part-"_s;
    QString name = QFileInfo(targetPath).fileName();
    // File names are at most 255 bytes: the target's may be that long itself, so it is shortened here
    // (whole characters only) to leave room for the rest.
    while (QFile::encodeName(prefix + name + infix).size() + 8 > 255) {
        name.chop(name.size() >= 2 && name.back().isLowSurrogate() ? 2 : 1);
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString random = QString::fromLatin1(crypto::randomBytes(4).toHex());
        part.setFileName(QDir(folder).filePath(prefix + name + infix + random));
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            return true;
        }
        if (!part.exists()) {
            break;
        }
    }
    part.setFileName(QString());
    return false;
}

enum class Placing { placed, targetExists, failed };

// Whether link() failed because the filesystem has no hard links (FAT and exFAT, as on many USB drives,
// some network and FUSE filesystems) rather than for this file.
bool noHardLinks(int error)
{
    // EOPNOTSUPP is also ENOTSUP on Linux.
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EXDEV || error == EMLINK;
}

// Gives the file `part` the name `target` unless something is at `target` at that moment, in which case
// both stay as they are. Both are in the same folder.
Placing placeWithoutReplacing(const QString& part, const QString& target)
{
    const QByteArray from = QFile::encodeName(part);
    const QByteArray to = QFile::encodeName(target);
    // A hard link is refused with EEXIST when anything is at the target, checked and made in one step.
    if (::link(from.constData(), to.constData()) == 0) {
        // The target holds the file now; a part name that stays behind is a hidden, harmless second name.
        ::unlink(from.constData());
        return Placing::placed;
    }
    int error = errno;
    if (error == EEXIST) {
        return Placing::targetExists;
    }
    if (!noHardLinks(error)) {
        return Placing::failed;
    }
    // The same guarantee from a rename, where the filesystem implements the flag.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return Placing::placed;
    }
    error = errno;
    if (error == EEXIST) {
        return Placing::targetExists;
    }
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
        return Placing::failed;
    }
    // Neither: look once more right before the rename. Only a file that appears in the instant between
    // the two could still be replaced.
    struct stat info { };
    if (::lstat(to.constData(), &info) == 0) {
        return Placing::targetExists;
    }
    if (errno != ENOENT) {
        return Placing::failed;
    }
    return ::rename(from.constData(), to.constData()) == 0 ? Placing::placed : Placing::failed;
}

BlobPlacement openBlobToFile(const QString& blobPath, const SecretBytes& key, const SecretBytes& indexKey,
    const QString& contentId, const QString& targetPath)
{
    QFile blob(blobPath);
    if (!blob.exists()) {
        return BlobPlacement::refused;
    }
    if (!blob.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(u"Cannot read "_s + blobPath + u": "_s + blob.errorString());
    }
    // A blob that is malformed on its face is refused before anything is created for the target.
    {
        const qint64 size = blob.size();
        const QByteArray head = blob.read(std::min<qint64>(size, e2ee::kBlobLongestHeader));
        const auto header = e2ee::parseBlobHeader(head, size);
        if (!header || header->nonce.size() != crypto::kGcmNonceLength
            || header->tag.size() != crypto::kGcmTagLength) {
            return BlobPlacement::refused;
        }
        if (!blob.seek(0)) {
            throw FileSystemError(u"Cannot read "_s + blobPath + u": "_s + blob.errorString());
        }
    }
    if (QFileInfo(targetPath).fileName().isEmpty()) {
        return BlobPlacement::refused;
    }

    const QString folder = QDir::cleanPath(QFileInfo(targetPath).absolutePath());
    const QString createdFolder = firstMissingFolder(folder);
    // The plaintext goes to a part file beside the target and takes the target's name only once it has
    // authenticated and proved to be the content asked for. Whatever ends the attempt short of that, the
    // part file goes again, and so do the folders made for the target.
    QFile part;
    bool placed = false;
    const auto cleanUp = qScopeGuard([&] {
        if (placed) {
            return;
        }
        if (!part.fileName().isEmpty()) {
            part.remove();
        }
        removeCreatedFolders(folder, createdFolder);
    });
    if (!QDir().mkpath(folder) || !createPartFile(part, folder, targetPath)) {
        return BlobPlacement::refused;
    }
    crypto::HmacSha256 written(indexKey.view());
    const e2ee::BlobOpenResult result = e2ee::openBlobStream(blob, key, part, &written);
    if (result == e2ee::BlobOpenResult::ReadFailed) {
        throw FileSystemError(u"Cannot read "_s + blobPath + u": "_s + blob.errorString());
    }
    if (result != e2ee::BlobOpenResult::Opened) {
        return BlobPlacement::refused;
    }
    if (contentIdOf(written) != normalizedContentId(contentId)) {
        return BlobPlacement::contentMismatch;
    }
    // On disk before it has its name, so that a crash cannot leave a track file of the right name with
    // missing bytes.
    if (!part.flush() || ::fsync(part.handle()) != 0) {
        return BlobPlacement::refused;
    }
    part.close();
    switch (placeWithoutReplacing(part.fileName(), targetPath)) {
    case Placing::placed:
        placed = true;
        return BlobPlacement::placed;
    case Placing::targetExists:
        return BlobPlacement::targetExists;
    case Placing::failed:
        break;
    }
    return BlobPlacement::refused;
}

std::optional<QString> contentIdOfFile(const SecretBytes& indexKey, const QString& path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        return std::nullopt;
    }
    crypto::HmacSha256 hmac(indexKey.view());
    QByteArray buffer(e2ee::kStreamChunkLength, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        hmac.update(QByteArrayView(buffer.constData(), got));
    }
    return QString::fromLatin1(hmac.finish().toHex());
}

}  // namespace

// The jobs and their tasks are named locals: g++ 12 mishandles temporaries with destructors inside a
// co_await expression.
QCoro::Task<SecretBytes> E2eeCryptoService::deriveMasterKey(QString masterPassword, QByteArray salt) const
{
    SecretBytes password = secretFromText(masterPassword);
    wipeText(masterPassword);
    return deriveMasterKey(std::move(password), std::move(salt));
}

QCoro::Task<SecretBytes> E2eeCryptoService::deriveMasterKey(
    SecretBytes masterPasswordUtf8, QByteArray salt) const
{
    crypto::Argon2idParams params;
    params.iterations = static_cast<quint32>(m_profile.iterations);
    params.memoryKb = 1u << _powerOfTwoExponent(m_profile.memoryKb);
    params.parallelism = static_cast<quint32>(m_profile.parallelism);
    params.hashLength = static_cast<quint32>(m_profile.hashLength);
    // The job owns its copy of the password's bytes, wiped when the job is gone.
    auto job = [params, password = std::move(masterPasswordUtf8), salt]() {
        return crypto::argon2id(params, password.view(), salt);
    };
    QCoro::Task<SecretBytes> task = onWorkerThread(std::move(job));
    SecretBytes key = co_await std::move(task);
    co_return key;
}

QCoro::Task<SealedBlob> E2eeCryptoService::encryptFileToBlob(
    QString contentId, SecretBytes fileKey, SecretBytes indexKey, QString sourcePath) const
{
    const SecretBytes key = _deriveFileKey(contentId, fileKey);
    const QByteArray nonce = _randomBytes();
    auto job = [sourcePath, key, nonce, indexKey = std::move(indexKey), contentId]() {
        return sealFileToBlob(sourcePath, key, nonce, indexKey, contentId);
    };
    QCoro::Task<SealedBlob> task = onWorkerThread(std::move(job));
    SealedBlob sealed = co_await std::move(task);
    co_return sealed;
}

QCoro::Task<BlobPlacement> E2eeCryptoService::decryptBlobFileToPath(
    QString contentId, QString blobPath, SecretBytes fileKey, SecretBytes indexKey, QString targetPath) const
{
    const SecretBytes key = _deriveFileKey(contentId, fileKey);
    auto job = [blobPath, key, indexKey = std::move(indexKey), contentId, targetPath]() {
        return openBlobToFile(blobPath, key, indexKey, contentId, targetPath);
    };
    QCoro::Task<BlobPlacement> task = onWorkerThread(std::move(job));
    const BlobPlacement placement = co_await std::move(task);
    co_return placement;
}

QCoro::Task<std::optional<QString>> E2eeCryptoService::computeContentIdForFile(
    SecretBytes indexKey, QString path) const
{
    auto job = [indexKey, path]() { return contentIdOfFile(indexKey, path); };
    QCoro::Task<std::optional<QString>> task = onWorkerThread(std::move(job));
    std::optional<QString> contentId = co_await std::move(task);
    co_return contentId;
}

}  // namespace corvan
