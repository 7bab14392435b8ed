#pragma once

#include "sync_service_process.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>

// QCOMPARE of JSON values through their text (keys sorted), which also reads well when it fails.
#define COMPARE_JSON(actual, expected)                                                                       \
    QCOMPARE(QString::fromStdString(corvan::service::test::Json(actual).dump()),                             \
        QString::fromStdString(corvan::service::test::Json(expected).dump()))

namespace corvan::service::test {

using Json = nlohmann::json;

// The one-time code every test instance hands out (--test-fixed-otp-code).
inline const std::string fixedCode = corvan::test::SyncServiceProcess::fixedCode.toStdString();

// The engines a test binary runs the service on: its CTest row sets CORVAN_SERVICE_TEST_BACKEND.
//  - sqlite (the default): SQLite and the blob folder in the data folder;
//  - postgresql: PostgreSQL and an S3-compatible object store (scripts/pg-test-cluster and
//    scripts/s3-test-store, started once per test binary on loopback), each service started by a test
//    getting a database and a bucket prefix of its own.
enum class Backend { sqlite, postgresql };
Backend backend();
// Devices move blobs with the object store itself: the service's own blob routes are closed and an upload
// counts once a device reports it.
inline bool directBlobs()
{
    return backend() == Backend::postgresql;
}

// The real corvan-sync-service executable, started on 127.0.0.1 with a free port and a data folder of
// its own (kept across restarts of the same fixture), on the test binary's back end.
class ServiceProcess : public corvan::test::SyncServiceProcess {
public:
    explicit ServiceProcess(QStringList extraArguments = {});
    // A second instance of `other`'s service: a data folder of its own, the same database and object store
    // (PostgreSQL back end only), as behind a load balancer.
    ServiceProcess(const ServiceProcess& other, QStringList extraArguments);

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // The file that holds a content's one blob (in the blob folder, or in the object store's folder);
    // empty when there is none.
    QString blobFile(const std::string& vaultId, const std::string& contentId) const;
    // Removes a content's blob behind the service's back (as a failing disk would).
    bool removeBlob(const std::string& vaultId, const std::string& contentId) const;
    // Whether no blob of the vault is stored any more.
    bool vaultBlobsGone(const std::string& vaultId) const;
    // The arguments that put a service on this one's database and object store.
    const QStringList& backendArguments() const { return m_backendArguments; }
    // The origin of the URLs devices transfer blobs with.
    std::string blobOrigin() const;

private:
    QString vaultFolder(const std::string& vaultId) const;
    QString m_objects;  // the object store's folder of this service's prefix ("" with the blob folder)
    QStringList m_backendArguments;
};

struct Reply {
    int status = 0;  // 0: no answer
    std::string text;
    Json body;  // null when the answer is not JSON
    httplib::Headers headers;

    std::string code() const;
};

// HTTP to one service; every call makes a fresh connection-keeping client.
class Api {
public:
    explicit Api(int port) : m_port(port) { }

    Reply get(const std::string& path, const std::string& token = {}) const;
    Reply post(const std::string& path, const Json& body, const std::string& token = {},
        const httplib::Headers& headers = {}) const;
    Reply postText(const std::string& path, const std::string& body, const std::string& token = {},
        const httplib::Headers& headers = {}) const;
    Reply del(const std::string& path, const std::string& token) const;
    // A pre-signed URL (of this service or of the object store): PUT or GET with exactly the given headers.
    Reply putUrl(
        const std::string& url, const std::string& bytes, const httplib::Headers& headers = {}) const;
    Reply getUrl(const std::string& url) const;
    Reply raw(const std::string& method, const std::string& path, const std::string& body,
        const httplib::Headers& headers) const;

    std::unique_ptr<httplib::Client> client() const;
    // A client of the URL's own origin (the service's, or the object store's).
    static std::unique_ptr<httplib::Client> clientFor(const std::string& url);

private:
    int m_port;
};

struct Tokens {
    std::string accessToken;
    std::string refreshToken;
};
// Request and verify a code; empty tokens when either step failed.
Tokens signIn(const Api& api, const std::string& email, const std::string& deviceUid);
// The id of a new vault, empty on failure.
std::string createVault(const Api& api, const std::string& token, const std::string& name);
Reply sync(const Api& api, const std::string& token, const std::string& vaultId, const Json& body,
    const std::string& idempotencyKey = {});

// A content id made from a small number: 64 hex characters, distinct per number.
std::string contentId(int n);
std::string prefixOf(const std::string& contentId);
// A sealed track upsert as a device sends it.
Json trackUpsert(
    const std::string& trackUid, const std::string& contentId, long long sizeBytes, bool hasLocalFile);
Json operation(const std::string& type, Json payload);
// The path and query of an absolute URL.
std::string pathOf(const std::string& url);
std::string randomBytes(std::size_t count);
QString q(const std::string& text);
// Sends raw bytes on a fresh connection and gives the status line of the answer ("" when none came): for
// requests no HTTP client library would send.
std::string statusLineOf(int port, const std::string& request);
// Writes a small file; false on failure.
bool writeFile(const QString& path, const QByteArray& bytes, bool executable = false);

// One TCP connection to the service from a chosen loopback address (127.0.0.0/8 or ::1), for bytes no
// client library sends and for clients that are slow on purpose. Closed when it goes away.
class RawConnection {
public:
    explicit RawConnection(int port, const std::string& sourceAddress = "127.0.0.1", int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    // False when the service closed the connection (or it never opened).
    bool send(const std::string& bytes);
    // Reads until one whole answer arrived (its head and Content-Length bytes), the service closed the
    // connection, or `timeoutMs` passed; gives what arrived.
    std::string readAnswer(int timeoutMs = 5000);
    // Whether the service closes the connection within `timeoutMs` (what arrives meanwhile is dropped).
    bool closedWithin(int timeoutMs);

private:
    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending;
};

// The status code of an answer's status line, 0 when there is none.
int statusOf(const std::string& answer);
// The body of an answer (after its head) parsed as JSON; null when it is not JSON.
Json bodyOf(const std::string& answer);
// The process id of the service whose data folder is `dataDir` (0 when none runs).
int servicePid(const QString& dataDir);
// Whether process `pid` has ended (gone or a zombie) within `timeoutMs`.
bool endedWithin(int pid, int timeoutMs);

}  // namespace corvan::service::test
