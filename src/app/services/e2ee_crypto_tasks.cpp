// The slow operations of E2eeCryptoService, each run whole on a worker thread and awaited: the master key
// (Argon2id), blobs and content ids. Files are streamed in pieces of e2ee::kStreamChunkLength, so memory
// use does not grow with file size.
#include "services/e2ee_crypto_service.h"

#include "core/errors.h"
#include "core/worker.h"
#include "services/e2ee_formats.h"
#include "services/e2ee_primitives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <chrono>
#include <cstring>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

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

std::optional<QString> sealFileToBlob(
    const QString& sourcePath, const SecretBytes& key, const QByteArray& nonce)
{
    QFile source(sourcePath);
    if (!source.exists()) {
        return std::nullopt;
    }
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw FileSystemError(u"Cannot read "_s + sourcePath + u": "_s + source.errorString());
    }
    QFile blob;
    createBlobFile(blob);
    try {
        e2ee::sealBlobStream(source, blob, key, nonce);
        // Read back right after by the upload on this machine, which sees what was written once it is out
        // of the file's buffer. No sync to disk: a blob that a crash loses is sealed again by the next sync.
        if (!blob.flush()) {
            throw FileSystemError(u"Cannot write "_s + blob.fileName() + u": "_s + blob.errorString());
        }
    } catch (...) {
        blob.remove();
        throw;
    }
    return blob.fileName();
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

bool openBlobToFile(const QString& blobPath, const SecretBytes& key, const QString& targetPath)
{
    QFile blob(blobPath);
    if (!blob.exists()) {
        return false;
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
            return false;
        }
        if (!blob.seek(0)) {
            throw FileSystemError(u"Cannot read "_s + blobPath + u": "_s + blob.errorString());
        }
    }

    const QString folder = QDir::cleanPath(QFileInfo(targetPath).absolutePath());
    const QString createdFolder = firstMissingFolder(folder);
    if (!QDir().mkpath(folder)) {
        removeCreatedFolders(folder, createdFolder);
        return false;
    }
    // The plaintext goes to a temporary file beside the target and replaces it only once the tag has
    // verified; on any failure the temporary file is dropped and the target stays as it was.
    QSaveFile target(targetPath);
    e2ee::BlobOpenResult result = e2ee::BlobOpenResult::WriteFailed;
    if (target.open(QIODevice::WriteOnly)) {
        result = e2ee::openBlobStream(blob, key, target);
    }
    if (result == e2ee::BlobOpenResult::Opened && target.commit()) {
        return true;
    }
    target.cancelWriting();
    removeCreatedFolders(folder, createdFolder);
    if (result == e2ee::BlobOpenResult::ReadFailed) {
        throw FileSystemError(u"Cannot read "_s + blobPath + u": "_s + blob.errorString());
    }
    return false;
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

QCoro::Task<std::optional<QString>> E2eeCryptoService::encryptFileToBlob(
    QString contentId, SecretBytes fileKey, QString sourcePath) const
{
    const SecretBytes key = _deriveFileKey(contentId, fileKey);
    const QByteArray nonce = _randomBytes();
    auto job = [sourcePath, key, nonce]() { return sealFileToBlob(sourcePath, key, nonce); };
    QCoro::Task<std::optional<QString>> task = onWorkerThread(std::move(job));
    std::optional<QString> blob = co_await std::move(task);
    co_return blob;
}

QCoro::Task<bool> E2eeCryptoService::decryptBlobFileToPath(
    QString contentId, QString blobPath, SecretBytes fileKey, QString targetPath) const
{
    const SecretBytes key = _deriveFileKey(contentId, fileKey);
    auto job = [blobPath, key, targetPath]() { return openBlobToFile(blobPath, key, targetPath); };
    QCoro::Task<bool> task = onWorkerThread(std::move(job));
    const bool opened = co_await std::move(task);
    co_return opened;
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
