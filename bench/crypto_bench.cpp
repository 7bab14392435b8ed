// The encryption service against the plainest use of the same libraries, measured in one run on the same
// files, and the peak memory of sealing a large file. Prints "name: value" lines.
//   crypto_bench [--size-mib N] [--runs R]     all comparisons (default 200 MiB, best of 5)
//   crypto_bench --peak-seal <file>            seals one file and prints the process's peak memory
//   crypto_bench --peak-whole-file-seal <file> the same for the baseline's whole-file seal
// Baselines: `openssl dgst -sha256 -hmac` (a separate process, as a user would run it); a minimal EVP
// AES-256-GCM seal and open that read the whole file, transform it in one call and write the result with
// the same flush to disk as the service; one argon2id_hash_raw call with the same cost. The service's seal
// and open also take the content id of the bytes passing through, which the baselines do not: checking it
// is part of what they cost.
#include "core/secret_bytes.h"
#include "services/e2ee_crypto_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include <unistd.h>

using namespace corvan;
using namespace Qt::StringLiterals;

namespace {

void fail(const char* what)
{
    std::fprintf(stderr, "crypto_bench: %s\n", what);
    std::exit(1);
}

// The process's peak resident memory (VmHWM). Unlike getrusage's ru_maxrss, it starts afresh at exec,
// so the parent's peak at the fork does not count.
double peakRssMib()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly)) {
        fail("no /proc/self/status");
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;  // in kB
        }
    }
    fail("no VmHWM");
    return 0;
}

void print(const char* name, double value, const char* unit = "")
{
    std::printf("%s: %.3f%s\n", name, value, unit);
    std::fflush(stdout);
}

void writeRandomFile(const QString& path, qint64 bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail("cannot write the input file");
    }
    std::vector<unsigned char> piece(8 << 20);
    for (qint64 left = bytes; left > 0;) {
        const int n = int(std::min<qint64>(left, qint64(piece.size())));
        RAND_bytes(piece.data(), n);
        file.write(reinterpret_cast<const char*>(piece.data()), n);
        left -= n;
    }
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail("cannot read");
    }
    return file.readAll();
}

void writeAndSync(const QString& path, const QByteArray& head, const QByteArray& body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail("cannot write");
    }
    file.write(head);
    file.write(body);
    file.flush();
    ::fsync(file.handle());
}

// The plainest EVP seal of a whole file into the same layout, and the matching open.
void baselineSeal(const QString& source, const QString& blobPath, const unsigned char* key)
{
    const QByteArray plain = readAll(source);
    unsigned char nonce[12];
    RAND_bytes(nonce, 12);
    QByteArray cipher(plain.size(), Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
        reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, nullptr, &n);
    unsigned char tag[16];
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    const QByteArray head = QByteArray("CRV2\x01\x0c", 6) + QByteArray(reinterpret_cast<char*>(nonce), 12)
        + '\x10' + QByteArray(reinterpret_cast<char*>(tag), 16);
    writeAndSync(blobPath, head, cipher);
}

void baselineOpen(const QString& blobPath, const QString& target, const unsigned char* key)
{
    const QByteArray blob = readAll(blobPath);
    QByteArray plain(blob.size() - 35, Qt::Uninitialized);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(
        ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(blob.constData() + 6));
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
        reinterpret_cast<const unsigned char*>(blob.constData() + 35), int(plain.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(blob.constData() + 19));
    const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        fail("baseline open did not authenticate");
    }
    writeAndSync(target, {}, plain);
}

// Best of `runs` for each contender, the contenders taking turns so that drift hits both alike.
std::pair<double, double> bestOf(
    int runs, const std::function<void()>& ours, const std::function<void()>& theirs)
{
    double bestOurs = 1e300;
    double bestTheirs = 1e300;
    QElapsedTimer timer;
    for (int i = 0; i < runs; ++i) {
        timer.start();
        ours();
        bestOurs = std::min(bestOurs, double(timer.nsecsElapsed()) / 1e6);
        timer.start();
        theirs();
        bestTheirs = std::min(bestTheirs, double(timer.nsecsElapsed()) / 1e6);
    }
    return {bestOurs, bestTheirs};
}

int peakSeal(const QString& source)
{
    const E2eeCryptoService service;
    const SecretBytes fileKey(QByteArray(32, 'k'));
    const SecretBytes indexKey(QByteArray(32, 'i'));
    const std::optional<QString> contentId
        = QCoro::waitFor(service.computeContentIdForFile(indexKey, source));
    if (!contentId) {
        fail("no content id");
    }
    const double before = peakRssMib();
    const SealedBlob blob = QCoro::waitFor(service.encryptFileToBlob(*contentId, fileKey, indexKey, source));
    if (!blob.path) {
        fail("sealing failed");
    }
    const double after = peakRssMib();
    QFile::remove(*blob.path);
    print("seal_peak_rss_mib", after);
    print("seal_peak_rss_growth_mib", after - before);
    return 0;
}

// For comparison: the whole-file seal of the baseline holds the file and its ciphertext at once.
int peakBaselineSeal(const QString& source)
{
    const double before = peakRssMib();
    const unsigned char rawKey[32] = {};
    const QString blob = QDir::temp().filePath(u"baseline-peak.blob"_s);
    baselineSeal(source, blob, rawKey);
    QFile::remove(blob);
    print("whole_file_seal_peak_rss_growth_mib", peakRssMib() - before);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == u"--peak-seal"_s) {
        return peakSeal(args.at(2));
    }
    if (args.size() == 3 && args.at(1) == u"--peak-whole-file-seal"_s) {
        return peakBaselineSeal(args.at(2));
    }
    qint64 sizeMib = 200;
    int runs = 5;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--size-mib"_s) {
            sizeMib = args.at(i + 1).toLongLong();
        } else if (args.at(i) == u"--runs"_s) {
            runs = args.at(i + 1).toInt();
        }
    }

    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        fail("no scratch folder");
    }
    qputenv("TMPDIR", scratch.path().toLocal8Bit());
    const QString input = scratch.filePath(u"input.bin"_s);
    writeRandomFile(input, sizeMib << 20);
    print("file_mib", double(sizeMib));
    print("runs", runs);

    const E2eeCryptoService service;

    // Content id. The key is printable so that `openssl dgst -hmac` can take the same bytes.
    const QByteArray hmacKey = "0123456789abcdefghijklmnopqrstuv";
    QString ourDigest;
    QString theirDigest;
    const auto [idMs, dgstMs] = bestOf(
        runs,
        [&] { ourDigest = *QCoro::waitFor(service.computeContentIdForFile(SecretBytes(hmacKey), input)); },
        [&] {
            QProcess openssl;
            openssl.start(
                u"openssl"_s, {u"dgst"_s, u"-sha256"_s, u"-hmac"_s, QString::fromLatin1(hmacKey), input});
            openssl.waitForFinished(-1);
            theirDigest = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed().section(u' ', -1);
        });
    if (ourDigest != theirDigest) {
        fail("content id and openssl dgst disagree");
    }
    print("content_id_ms", idMs);
    print("openssl_dgst_hmac_ms", dgstMs);
    print("content_id_ratio", idMs / dgstMs);

    // Seal and open a whole file.
    const SecretBytes fileKey(QByteArray(32, 'f'));
    const SecretBytes indexKey(hmacKey);
    const QString contentId = ourDigest;
    const unsigned char rawKey[32] = {};
    const QString ourTarget = scratch.filePath(u"ours.out"_s);
    const QString theirBlob = scratch.filePath(u"theirs.blob"_s);
    const QString theirTarget = scratch.filePath(u"theirs.out"_s);
    const auto [sealOpenMs, baselineMs] = bestOf(
        runs,
        [&] {
            const SealedBlob sealed
                = QCoro::waitFor(service.encryptFileToBlob(contentId, fileKey, indexKey, input));
            if (!sealed.path) {
                fail("sealing failed");
            }
            // Opening never replaces a file, so the last run's output goes first (as the baseline's
            // truncation drops its own).
            QFile::remove(ourTarget);
            if (QCoro::waitFor(
                    service.decryptBlobFileToPath(contentId, *sealed.path, fileKey, indexKey, ourTarget))
                != BlobPlacement::placed) {
                fail("open failed");
            }
            QFile::remove(*sealed.path);
        },
        [&] {
            baselineSeal(input, theirBlob, rawKey);
            baselineOpen(theirBlob, theirTarget, rawKey);
        });
    print("seal_open_ms", sealOpenMs);
    print("openssl_evp_seal_open_ms", baselineMs);
    print("seal_open_ratio", sealOpenMs / baselineMs);

    // One master-key derivation; three times the runs, as each is short and the machine may be shared.
    const QByteArray salt = "sixteen-byte-slt";
    const QByteArray password = "a master password";
    const auto [deriveMs, argon2Ms] = bestOf(
        3 * runs, [&] { QCoro::waitFor(service.deriveMasterKey(QString::fromLatin1(password), salt)); },
        [&] {
            unsigned char out[32];
            argon2id_hash_raw(3, 65536, 1, password.constData(), size_t(password.size()), salt.constData(),
                size_t(salt.size()), out, 32);
        });
    print("derive_master_key_ms", deriveMs);
    print("argon2id_hash_raw_ms", argon2Ms);
    print("derive_master_key_ratio", deriveMs / argon2Ms);

    // Peak memory of sealing, each in a fresh process so that nothing above counts.
    for (const QString& mode : {u"--peak-seal"_s, u"--peak-whole-file-seal"_s}) {
        QProcess child;
        child.start(app.applicationFilePath(), {mode, input});
        child.waitForFinished(-1);
        std::fputs(child.readAllStandardOutput().constData(), stdout);
        if (child.exitCode() != 0) {
            return child.exitCode();
        }
    }
    return 0;
}
