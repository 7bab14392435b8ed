// Server storages and blob transfers against the project's sync service on loopback; a scripted service
// where the real one cannot be made to answer a case (odd lists, a body cut off half-way, a redirect, the
// headers as they arrive).
#include "scripted_http_server.h"
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"
#include "tls_fixtures.h"

#include "qtkeychain_secure_key_store.h"
#include "services/certificate_pin.h"
#include "services/sync_api_client.h"
#include "services/vault_repository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

// QCOMPARE finds this overload through argument-dependent lookup, so it has to stay in the
// namespace of VaultInfo. Qt Test releases the returned text with delete[], which is why it is a
// qstrdup copy and not a pointer into the temporary byte array.
inline char* toString(const VaultInfo& vault)
{
    return qstrdup(describe(vault).toUtf8().constData());
}

namespace {

using test::ScriptedAnswer;

// The count must be a multiple of 4: the buffer starts uninitialized and is filled in whole 32-bit
// words, so a count of 10 would fill 8 bytes and leave 2 undefined. The callers keep to this, for
// example with 512 * 1024 + 4.
QByteArray randomBytes(qsizetype count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), count / 4);
    return bytes;
}

// Lower-case hex of the SHA-256. The same text is announced as content_sha256, matched against the
// republish tasks, expected in the download's relative path and used to find the stored blob on
// the service's disk.
QString contentIdOf(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Files in a folder, hidden ones included.
QStringList filesIn(const QString& folder)
{
    // Hidden entries count so that a leftover temporary file with a leading dot shows up in the
    // comparisons. A folder that does not exist also gives an empty list, so a test that expects
    // no files creates the folder first.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The error a transfer ended with; nothing when it succeeded.
std::optional<BlobTransferError> failureOf(QCoro::Task<> transfer)
{
    try {
        // Only a BlobTransferError counts as a failed transfer. Any other exception passes through
        // to the test, so it cannot be mistaken for the expected error.
        test::waitOrThrow(std::move(transfer));
    } catch (const BlobTransferError& error) {
        return error;
    }
    return std::nullopt;
}

// Column types of the data tables below; each test switches on the value to prepare the service
// before the transfer starts.
enum class Failure { notFound, cutOff, redirect, serverError };
enum class UploadFailure { refused, redirect, closedWithoutAnswer, silent, nobodyListening };

}  // namespace

class TestVaultRepository : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the device goes before the key store and the
    // service it was built on.
    test::SyncServiceProcess m_service;
    std::unique_ptr<QtKeychainSecureKeyStore> m_keyStore;
    std::unique_ptr<test::TestDevice> m_device;
    // Set once in initTestCase. It is part of the sync path, and also the name of the folder under
    // data/blobs where the service keeps this vault's blobs.
    QString m_vaultId;

    // Both accessors dereference m_device, so they may be used only between its creation in
    // initTestCase and its reset in cleanupTestCase.
    VaultRepository& repository() { return m_device->root().vaultRepositoryProvider(); }
    SyncApiClient& api() { return m_device->root().syncApiClientProvider(); }

    // Announces a track with this content to the service, which asks this device for its blob.
    UploadIntent uploadIntentFor(const QString& trackUid, const QString& contentId, qsizetype size)
    {
        const Json payload = {{"track_uid", toStd(trackUid)}, {"has_local_file", true}, {"size_bytes", size},
            {"format", "flac"}, {"content_sha256", toStd(contentId)}, {"metadata_ciphertext", "c2VhbGVk"},
            {"metadata_nonce", "bm9uY2Vub25jZQ=="}};
        // Json::array is spelled out because bare braces around key and value pairs would be read
        // as an object, not as a list with one operation.
        const Json body = {{"operations", Json::array({{{"type", "track_upsert"}, {"payload", payload}}})}};
        const Json answer = test::waitOrThrow(
            api().postJson(u"/v1/vaults/"_s + m_vaultId + u"/sync"_s, body, SyncApiClient::Headers {}, true));
        // The answer may also list tasks for other contents, such as a blob an earlier test
        // removed from the disk, so the task is picked by content id. A missing list reads as
        // empty and ends in the qFatal below.
        for (const Json& task : answer.value("republish_tasks", Json::array())) {
            if (task.value("content_sha256", "") == toStd(contentId)) {
                return UploadIntent::fromJson(task["upload_intent"]);
            }
        }
        // The QVERIFY macros return without a value and cannot be used in a helper that returns
        // one, so a missing task aborts the whole program instead.
        qFatal("the service asked for no upload");
    }

    // A file uploaded to the service as the blob of a track; its download URL.
    QString uploadedBlob(const QByteArray& bytes, const QString& trackUid)
    {
        const QString file = m_device->dirs().path(u"upload-"_s + trackUid);
        test::writeFile(file, bytes);
        // The steps depend on each other: the announcement yields the intent, the intent carries
        // the upload, and the download URL is asked for once the blob is there.
        const UploadIntent intent = uploadIntentFor(trackUid, contentIdOf(bytes), bytes.size());
        test::waitOrThrow(repository().uploadFile(file, intent));
        const DownloadInfo info = test::waitOrThrow(repository().getDownloadUrl(trackUid, m_vaultId));
        // The relative path is built from the content id, not from the track uid, so this also
        // checks that the service linked the track to the bytes just sent.
        if (info.relativePath != u"encrypted/"_s + contentIdOf(bytes) || info.downloadUrl.isEmpty()) {
            qFatal("the service gave no download URL");
        }
        return info.downloadUrl;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        // The random name keeps the keychain entries of this run apart from those of other runs;
        // cleanupTestCase removes them again.
        m_keyStore = std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
        m_device = std::make_unique<test::TestDevice>(m_service.baseUrl(), *m_keyStore);
        QVERIFY(m_device->waitUntilRestored());
        // Creating the vault needs the session, so the device first finishes restoring its state
        // and then signs in.
        m_device->signIn(u"transfers@example.org"_s);
        m_vaultId = test::waitOrThrow(repository().createVault(u"Transfers"_s)).id;
        QVERIFY(!m_vaultId.isEmpty());
    }

    void cleanupTestCase()
    {
        // The device goes first, so it is no longer there to use the key store while the entries
        // are removed.
        m_device.reset();
        test::removeProgramEntries(*m_keyStore);
    }

    // A blob goes up and comes back byte for byte, through the service's own pre-signed URLs; the
    // download lands owner-only in a folder created for it, and replaces an older file.
    void aBlobMakesTheRoundTrip()
    {
        // Larger than what the upload keeps queued on its socket, so the body goes out in several turns.
        const QByteArray bytes = randomBytes(9 * 1024 * 1024 + 12);
        const QString url = uploadedBlob(bytes, u"round-trip"_s);
        const QString folder = m_device->dirs().path(u"downloads/nested/deeper"_s);
        const QString target = folder + u"/blob.bin"_s;
        test::waitOrThrow(repository().downloadFile(target, url));
        QCOMPARE(test::readFile(target), bytes);
        // An exact list, not just a check that the file exists: a temporary file left beside the
        // target would fail here.
        QCOMPARE(filesIn(folder), QStringList {u"blob.bin"_s});
        // The mask picks the read and write bits of group and others, and all four must be off.
        // The owner's bits and the execute bits are not looked at.
        QCOMPARE(QFileInfo(target).permissions()
                & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());

        test::writeFile(target, "an older file");
        // The same URL is used a second time, now with a short file at the target. Comparing the
        // whole content catches bytes appended to the old file as well as a file left unreplaced.
        test::waitOrThrow(repository().downloadFile(target, url));
        QCOMPARE(test::readFile(target), bytes);
        QCOMPARE(filesIn(folder), QStringList {u"blob.bin"_s});
    }

    // A download that fails leaves no file at the target and no temporary file beside it; a file that
    // was there stays as it was. The error carries the status of the answer.
    void aFailedDownloadLeavesNoFile_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<bool>("targetExisted");
        QTest::addColumn<int>("status");
        QTest::newRow("blob gone at the service (404)") << Failure::notFound << false << 404;
        QTest::newRow("404 over an older file") << Failure::notFound << true << 404;
        // The status line arrives before the body breaks off, so the error carries 200 although
        // the transfer failed. Success therefore cannot be judged by the status alone.
        QTest::newRow("connection closed half-way") << Failure::cutOff << false << 200;
        QTest::newRow("closed half-way over an older file") << Failure::cutOff << true << 200;
        QTest::newRow("redirect, not followed") << Failure::redirect << false << 302;
        QTest::newRow("server error") << Failure::serverError << false << 503;
    }

    void aFailedDownloadLeavesNoFile()
    {
        QFETCH(Failure, failure);
        QFETCH(bool, targetExisted);
        QFETCH(int, status);
        test::ScriptedHttpServer scripted;
        // The query gives the later check something to find: an error message that quoted the
        // signed URL would contain "signature".
        QString url = scripted.baseUrl().toString() + u"/v1/blobs/v/c?signature=s"_s;
        const QByteArray body = randomBytes(2 * 1024 * 1024);
        switch (failure) {
        case Failure::notFound: {
            // Two rows take this branch, so each announces a track of its own; the random body
            // gives each a content id of its own too.
            const QString trackUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            url = uploadedBlob(body, trackUid);
            // The blob disappears from the service's disk: it answers 404 and asks for it again.
            const QDir blobs(m_service.dataDir() + u"/data/blobs/"_s + m_vaultId);
            // The file is looked up by content id with any extension. Exactly one match is
            // required, so that removing it really leaves the service without the blob.
            const QStringList stored = blobs.entryList({contentIdOf(body) + u".*"_s}, QDir::Files);
            QCOMPARE(stored.size(), 1);
            QVERIFY(QFile::remove(blobs.filePath(stored.first())));
            break;
        }
        case Failure::cutOff:
            scripted.script("GET", u"/v1/blobs/v/c"_s, ScriptedAnswer::cutOff(body, body.size() / 2));
            break;
        case Failure::redirect:
            scripted.script("GET", u"/v1/blobs/v/c"_s,
                ScriptedAnswer::raw(302, {}).withHeader("Location", "/v1/blobs/v/elsewhere"));
            // The redirect's destination would answer with a complete body, so a client that
            // followed it would succeed and be caught both by the missing error and by the request
            // count at the end.
            scripted.script("GET", u"/v1/blobs/v/elsewhere"_s, ScriptedAnswer::raw(200, body));
            break;
        case Failure::serverError:
            scripted.script("GET", u"/v1/blobs/v/c"_s, ScriptedAnswer::json(503, {{"error", "busy"}}));
            break;
        }
        // Every row gets a new folder, made beforehand, so the listing afterwards shows only what
        // this download left there.
        const QString folder
            = m_device->dirs().makeFolder(u"failed-"_s + QUuid::createUuid().toString(QUuid::Id128));
        const QString target = folder + u"/track.blob"_s;
        if (targetExisted) {
            test::writeFile(target, "kept as it was");
        }

        const auto error = failureOf(repository().downloadFile(target, url));
        QVERIFY(error);
        // A status must be present: an empty optional would mean that no HTTP answer was seen.
        QCOMPARE(error->statusCode(), std::optional(status));
        QVERIFY2(!error->message().contains(u"signature"_s), qPrintable(error->message()));
        QCOMPARE(filesIn(folder), targetExisted ? QStringList {u"track.blob"_s} : QStringList {});
        if (targetExisted) {
            QCOMPARE(test::readFile(target), QByteArray("kept as it was"));
        }
        QCOMPARE(scripted.count("GET", u"/v1/blobs/v/elsewhere"_s), 0);
    }

    // The upload carries the file's length and every header of the intent, and nothing of the service
    // client: no Authorization although a token is held.
    void anUploadSendsTheIntentsHeaders()
    {
        test::ScriptedHttpServer scripted;
        scripted.script("PUT", u"/v1/blobs/v/c"_s, ScriptedAnswer::ok());
        const QByteArray bytes = randomBytes(512 * 1024 + 4);
        const QString file = m_device->dirs().path(u"upload.blob"_s);
        test::writeFile(file, bytes);
        // X-Part is a number in the JSON and is expected on the wire as the text "5", so header
        // values that are not strings must be converted and not dropped.
        const UploadIntent intent = UploadIntent::fromJson(
            {{"upload_url", toStd(scripted.baseUrl().toString()) + "/v1/blobs/v/c?expires=1&signature=s"},
                {"headers",
                    {{"Content-Type", "application/octet-stream"}, {"x-amz-meta-track", "t-1"},
                        {"X-Part", 5}}},
                {"object_key", "v/c"}});
        // Without a token in the client, the missing Authorization header checked below would
        // prove nothing.
        QVERIFY(api().accessToken());

        test::waitOrThrow(repository().uploadFile(file, intent));
        const auto requests = scripted.requests("PUT", u"/v1/blobs/v/c"_s);
        QCOMPARE(requests.size(), 1);
        const test::RecordedRequest& put = requests.first();
        QCOMPARE(put.query, u"expires=1&signature=s"_s);
        QCOMPARE(put.header("Content-Length"), std::optional(QByteArray::number(bytes.size())));
        QCOMPARE(put.header("Content-Type"), std::optional<QByteArray>("application/octet-stream"));
        QCOMPARE(put.header("x-amz-meta-track"), std::optional<QByteArray>("t-1"));
        QCOMPARE(put.header("X-Part"), std::optional<QByteArray>("5"));
        QCOMPARE(put.header("Authorization"), std::nullopt);
        QCOMPARE(put.body, bytes);

        // A refusal carries its status.
        scripted.script("PUT", u"/v1/blobs/v/c"_s, ScriptedAnswer::json(403, {{"error", "URL expired"}}));
        const auto refused = failureOf(repository().uploadFile(file, intent));
        QVERIFY(refused);
        QCOMPARE(refused->statusCode(), std::optional(403));
    }

    // A failed upload says why, with the answer's status when there was one, and follows no redirect.
    void aFailedUploadSaysWhy_data()
    {
        // The status is optional because three of the rows never get an HTTP answer; for them the
        // error must hold no status at all, not a zero.
        QTest::addColumn<UploadFailure>("failure");
        QTest::addColumn<std::optional<int>>("status");
        QTest::addColumn<QString>("reason");
        QTest::newRow("refused") << UploadFailure::refused << std::optional(403)
                                 << u"Upload failed: HTTP status 403"_s;
        QTest::newRow("redirect") << UploadFailure::redirect << std::optional(307)
                                  << u"Upload failed: HTTP status 307"_s;
        // The reason is compared as a prefix. Here and in the last row the text after "Upload
        // failed: " is left open, while the silent service must be reported with its exact reason.
        QTest::newRow("closed without an answer")
            << UploadFailure::closedWithoutAnswer << std::optional<int>() << u"Upload failed: "_s;
        QTest::newRow("silent service")
            << UploadFailure::silent << std::optional<int>() << u"Upload failed: no data moved in time"_s;
        QTest::newRow("nobody listening")
            << UploadFailure::nobodyListening << std::optional<int>() << u"Upload failed: "_s;
    }

    void aFailedUploadSaysWhy()
    {
        QFETCH(UploadFailure, failure);
        QFETCH(std::optional<int>, status);
        QFETCH(QString, reason);
        // Held by pointer so that one row can destroy the server before the upload. The URL is
        // taken while the server still exists, since its port is needed even when nobody listens
        // there any more.
        auto scripted = std::make_unique<test::ScriptedHttpServer>();
        const QString url = scripted->baseUrl().toString() + u"/v1/blobs/v/c?signature=s"_s;
        switch (failure) {
        case UploadFailure::refused:
            scripted->script(
                "PUT", u"/v1/blobs/v/c"_s, ScriptedAnswer::json(403, {{"error", "URL expired"}}));
            break;
        case UploadFailure::redirect:
            scripted->script("PUT", u"/v1/blobs/v/c"_s,
                ScriptedAnswer::raw(307, {}).withHeader("Location", "/v1/blobs/v/x"));
            break;
        case UploadFailure::closedWithoutAnswer:
            scripted->script("PUT", u"/v1/blobs/v/c"_s, ScriptedAnswer::closeWithoutAnswer());
            break;
        case UploadFailure::silent:
            scripted->script("PUT", u"/v1/blobs/v/c"_s, ScriptedAnswer::neverAnswer());
            break;
        case UploadFailure::nobodyListening:
            scripted.reset();
            break;
        }
        const QString file = m_device->dirs().path(u"upload-failing.blob"_s);
        test::writeFile(file, randomBytes(6 * 1024 * 1024));
        UploadIntent intent;
        intent.uploadUrl = url;
        // A repository of its own with timeouts of one and two seconds lets the silent row fail
        // quickly. It still uses the device's client.
        VaultRepository quick(api(), BlobTransferTimeouts {2s, 2s, 1s});
        const auto error = failureOf(quick.uploadFile(file, intent));
        QVERIFY(error);
        QCOMPARE(error->statusCode(), status);
        QVERIFY2(error->message().startsWith(reason), qPrintable(error->message()));
        QVERIFY2(!error->message().contains(u"signature"_s), qPrintable(error->message()));
        // The server is gone in the row where nobody listens, so there is nothing to count then.
        if (scripted) {
            QCOMPARE(scripted->count("PUT", u"/v1/blobs/v/x"_s), 0);
        }
    }

    // Over https the upload checks the service's certificate: nothing of the body goes to a service
    // nobody vouches for; once this machine trusts the certificate, the body arrives whole.
    void anUploadOverTlsChecksTheCertificate()
    {
        test::TlsRecorder server(true);
        const QByteArray bytes = randomBytes(3 * 1024 * 1024 + 8);
        const QString file = m_device->dirs().path(u"upload-tls.blob"_s);
        test::writeFile(file, bytes);
        UploadIntent intent;
        intent.uploadUrl
            = u"https://127.0.0.1:"_s + QString::number(server.port()) + u"/v1/blobs/v/c?signature=s"_s;

        const auto refused = failureOf(repository().uploadFile(file, intent));
        QVERIFY(refused);
        // The connection fails before any HTTP answer, so there is no status to report.
        QCOMPARE(refused->statusCode(), std::nullopt);
        QVERIFY2(!refused->message().contains(u"signature"_s), qPrintable(refused->message()));
        // Runs the event loop a little longer, so that bytes still on their way reach the
        // recorder. Checking at once could find it empty merely because they had not arrived yet.
        QTest::qWait(50);
        QVERIFY(server.received().isEmpty());

        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        // The default configuration belongs to the whole process. The guard puts it back even when
        // a QVERIFY below returns early; otherwise later tests would go on trusting this
        // certificate.
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });
        QSslConfiguration trusting = original;
        trusting.addCaCertificate(server.certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        // The same repository is used as for the refused upload, so it has to pick up the changed
        // default when it opens the new connection.
        test::waitOrThrow(repository().uploadFile(file, intent));
        const QByteArray& received = server.received();
        QVERIFY(received.startsWith("PUT /v1/blobs/v/c?signature=s HTTP/1.1\r\n"));
        // The body begins after the blank line that ends the headers; the 4 skips the bytes of
        // "\r\n\r\n" themselves.
        QCOMPARE(received.mid(received.indexOf("\r\n\r\n") + 4), bytes);
    }

    // A service with a certificate of its own (no authority vouches for it), trusted for its address:
    // the pin holds for its pre-signed URLs too. There exactly that certificate is accepted; under another
    // name for the same machine (another origin) the pinned certificate is accepted besides the system's
    // trust; without the pin, or with another one, nothing of a blob moves.
    void blobsOfAServiceWithItsOwnCertificateFollowThePin()
    {
        test::SyncServiceProcess secure({u"--tls"_s, u"self-signed"_s});
        QVERIFY(secure.start());
        const QRegularExpression printed(u"SHA-256 fingerprint ([0-9A-F:]{95})"_s);
        const std::optional<QByteArray> pin
            = network::parseFingerprint(printed.match(secure.log()).captured(1));
        QVERIFY(pin);
        QtKeychainSecureKeyStore keyStore(
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s);
        const auto cleanUp = qScopeGuard([&] { test::removeProgramEntries(keyStore); });
        test::TestDevice device(secure.baseUrl(), keyStore);
        SyncApiClient& client = device.root().syncApiClientProvider();
        VaultRepository& blobs = device.root().vaultRepositoryProvider();
        client.setServer(secure.baseUrl(), pin);
        QVERIFY(device.waitUntilRestored());
        device.signIn(u"pinned@example.org"_s);
        const QString vault = test::waitOrThrow(blobs.createVault(u"Pinned"_s)).id;

        const QByteArray bytes = randomBytes(2 * 1024 * 1024 + 4);
        const QString contentId = contentIdOf(bytes);
        const QString file = device.dirs().path(u"pinned.blob"_s);
        test::writeFile(file, bytes);
        const Json payload = {{"track_uid", "pinned"}, {"has_local_file", true}, {"size_bytes", bytes.size()},
            {"format", "flac"}, {"content_sha256", toStd(contentId)}, {"metadata_ciphertext", "c2VhbGVk"},
            {"metadata_nonce", "bm9uY2Vub25jZQ=="}};
        const Json answer = test::waitOrThrow(client.postJson(u"/v1/vaults/"_s + vault + u"/sync"_s,
            Json {{"operations", Json::array({{{"type", "track_upsert"}, {"payload", payload}}})}},
            SyncApiClient::Headers {}, true));
        const UploadIntent intent = UploadIntent::fromJson(answer["republish_tasks"][0]["upload_intent"]);
        QVERIFY(intent.uploadUrl.startsWith(secure.baseUrl().toString() + u'/'));

        // Another certificate pinned for the address: refused before a byte of the blob moves.
        client.setServer(secure.baseUrl(), QByteArray(32, 'x'));
        const auto wrongPin = failureOf(blobs.uploadFile(file, intent));
        QVERIFY(wrongPin);
        QVERIFY2(wrongPin->message().contains(u"not the one trusted"_s), qPrintable(wrongPin->message()));
        // No pin: the system's trust alone, which knows nothing of this certificate.
        client.setServer(secure.baseUrl(), std::nullopt);
        const auto unpinned = failureOf(blobs.uploadFile(file, intent));
        QVERIFY(unpinned);
        QVERIFY2(unpinned->message().contains(u"not trusted"_s), qPrintable(unpinned->message()));
        QVERIFY(!secure.log().contains(u"PUT /v1/blobs"_s));

        // The pin: up, and down again byte for byte.
        client.setServer(secure.baseUrl(), pin);
        test::waitOrThrow(blobs.uploadFile(file, intent));
        const DownloadInfo info = test::waitOrThrow(blobs.getDownloadUrl(u"pinned"_s, vault));
        const QString target = device.dirs().path(u"pinned.back"_s);
        test::waitOrThrow(blobs.downloadFile(target, info.downloadUrl));
        QCOMPARE(test::readFile(target), bytes);
        // The service under another name of this machine: its URLs are another origin now, where the
        // pinned certificate is still accepted besides what the system trusts.
        QUrl byName = secure.baseUrl();
        byName.setHost(u"localhost"_s);
        client.setServer(byName, pin);
        QFile::remove(target);
        test::waitOrThrow(blobs.downloadFile(target, info.downloadUrl));
        QCOMPARE(test::readFile(target), bytes);
        client.setServer(byName, std::nullopt);
        const auto elsewhereUnpinned = failureOf(blobs.downloadFile(target + u".2"_s, info.downloadUrl));
        QVERIFY(elsewhereUnpinned);
        QVERIFY(!QFileInfo::exists(target + u".2"_s));
    }

    // Transfers speak https, or plain http to this machine; nothing else is even tried (a local file
    // would otherwise be read or written through the network layer).
    void refusedUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("local file") << u"file:///etc/hostname"_s;
        QTest::newRow("another scheme") << u"ftp://127.0.0.1:9/blob"_s;
        QTest::newRow("relative") << u"/v1/blobs/v/c"_s;
        QTest::newRow("empty") << QString();
    }

    void refusedUrls()
    {
        QFETCH(QString, url);
        // The four rows share this folder, so neither the download nor the upload of any row may
        // leave a file in it.
        const QString folder = m_device->dirs().makeFolder(u"refused"_s);
        const QString target = folder + u"/copy"_s;
        const auto download = failureOf(repository().downloadFile(target, url));
        QVERIFY(download);
        QCOMPARE(download->statusCode(), std::nullopt);
        QCOMPARE(filesIn(folder), QStringList {});

        const QString file = m_device->dirs().path(u"to-send"_s);
        test::writeFile(file, "bytes");
        UploadIntent intent;
        intent.uploadUrl = url.isEmpty() ? QString() : QString(url).replace(u"/etc/hostname"_s, target);
        QVERIFY(failureOf(repository().uploadFile(file, intent)));
        QVERIFY(!QFile::exists(target));
    }

    // The list takes the objects of "vaults" and skips everything else; ids and names that are not text
    // read as empty.
    void listsTakeOnlyObjects_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<QList<VaultInfo>>("expected");
        QTest::newRow("no member") << Json::object() << QList<VaultInfo> {};
        QTest::newRow("null") << Json {{"vaults", nullptr}} << QList<VaultInfo> {};
        // The inner braces form an object, so "vaults" is {"id": "v"} here. Its member values must
        // not be taken for list elements.
        QTest::newRow("not a list") << Json {{"vaults", {{"id", "v"}}}} << QList<VaultInfo> {};
        // Three of the seven elements are objects, so three vaults are expected, in the same
        // order. The id 7 is not turned into "7" but reads as empty, just like the id that is
        // absent; neither makes the list drop the entry.
        QTest::newRow("odd elements")
            << Json {{"vaults",
                   Json::array({{{"id", "v1"}, {"name", "Home"}, {"sync_mode", "merge_all"},
                                    {"primary_device_id", "d"}, {"created_at", "x"}, {"updated_at", "y"}},
                       5, "v2", nullptr, Json::array({"v3"}), {{"id", 7}, {"name", "Numbered"}},
                       {{"name", "No id"}}})}}
            << QList<VaultInfo> {{u"v1"_s, u"Home"_s}, {QString(), u"Numbered"_s}, {QString(), u"No id"_s}};
    }

    void listsTakeOnlyObjects()
    {
        QFETCH(Json, answer);
        QFETCH(QList<VaultInfo>, expected);
        test::ScriptedHttpServer scripted;
        scripted.script("GET", u"/v1/vaults"_s, ScriptedAnswer::ok(answer));
        // A client separate from the device's, pointed at the scripted service. No sign-in takes
        // place there, so the token is set by hand.
        SyncApiClient client(scripted.baseUrl());
        client.setAccessToken(u"token"_s);
        VaultRepository vaults(client);
        // Compares the lists element by element; a mismatch is printed through the toString
        // overload at the top.
        QCOMPARE(test::waitOrThrow(vaults.listVaults()), expected);
    }
};

}  // namespace corvan

// The transfers need an event loop but no display, so the tests run under a QCoreApplication.
QTEST_GUILESS_MAIN(corvan::TestVaultRepository)
#include "test_vault_repository.moc"
