/*
 * Runs the real sync service for tests and talks to it over HTTP, over raw sockets and through
 * /proc. On the PostgreSQL back end, the first service built starts the shared database and object
 * store; each new service then gets a prefix that names its database, its config file and its
 * object folder. Because the base class takes the command line before the members exist, those
 * values pass through two file-level variables that the constructors empty. HTTP results end as a
 * Reply whose status 0 means no answer, so tests compare values and need not handle transport
 * errors.
 */
#include "service_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace corvan::service::test {

// Any value other than exactly "postgresql", an unset variable included, selects SQLite.
Backend backend()
{
    return qEnvironmentVariable("CORVAN_SERVICE_TEST_BACKEND") == QStringLiteral("postgresql")
        ? Backend::postgresql
        : Backend::sqlite;
}

namespace {

// PostgreSQL and the S3 test store of this test binary, started by the project's scripts on first use and
// ended with the application (their scripts also end when this process dies).
class TestEngines {
public:
    // Builds the engines on the first call, so a binary that never asks for them starts no server.
    // The object lives on the heap and is deleted by the application's post routine rather than by
    // static destruction.
    static TestEngines& instance()
    {
        static TestEngines* engines = [] {
            auto* made = new TestEngines();
            // A post routine is a plain function pointer, so the lambda can capture nothing and
            // finds the object through instance() and m_self.
            qAddPostRoutine([] { delete instance().m_self; });
            made->m_self = made;
            return made;
        }();
        return *engines;
    }

    // A database of its own and the config file that names it and the object store under `prefix`.
    QString configFor(const QString& prefix)
    {
        // The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, while the
        // URL below keeps it as written. The prefix must therefore stay lower-case letters, digits
        // and underscores, as in svc_p4711n1.
        const QString database = QStringLiteral("svc_") + prefix;
        QProcess psql;
        psql.start(QStringLiteral("/usr/lib/postgresql/15/bin/psql"),
            {m_postgresUrl, QStringLiteral("-qc"), QStringLiteral("CREATE DATABASE ") + database});
        // waitForFinished is also false when psql could not be started, so a missing binary ends
        // the run here as well as a failed statement does.
        if (!psql.waitForFinished(30000) || psql.exitCode() != 0) {
            qFatal("cannot create a test database: %s", psql.readAllStandardError().constData());
        }
        QString url = m_postgresUrl;
        // Only a trailing "/corvan" is replaced: ".../corvan" becomes ".../svc_p4711n1". The URL
        // printed by the cluster script has to end that way, or the config would still name the
        // script's own database.
        url.replace(QRegularExpression(QStringLiteral("/corvan$")), QStringLiteral("/") + database);
        const QString file = m_root.filePath(prefix + QStringLiteral(".config"));
        QFile config(file);
        if (!config.open(QIODevice::WriteOnly)) {
            qFatal("cannot write a test config");
        }
        // Bucket and prefix form the blob-store URL, and objectsOf() builds its folder from the
        // same two values, so both must change together. The server secret also derives from the
        // prefix, so instances that share this file share it.
        const QString text = QStringLiteral("database = ") + url + QStringLiteral("\nblob-store = s3://")
            + m_store.value(QStringLiteral("bucket")) + QStringLiteral("/") + prefix
            + QStringLiteral("\ns3-endpoint = ") + m_store.value(QStringLiteral("endpoint"))
            + QStringLiteral("\ns3-region = ") + m_store.value(QStringLiteral("region"))
            + QStringLiteral("\ns3-access-key-id = ") + m_store.value(QStringLiteral("access-key-id"))
            + QStringLiteral("\ns3-secret-access-key = ") + m_store.value(QStringLiteral("secret-access-key"))
            + QStringLiteral("\nserver-secret = test-server-secret-of-") + prefix
            + QStringLiteral("-0123456789abcdef\n");
        // The bytes reach the disk at the latest when the local QFile is destroyed on return,
        // which is before the caller can start a service with this path.
        config.write(text.toUtf8());
        return file;
    }

    // The folder that holds the objects under `prefix`.
    QString objectsOf(const QString& prefix) const
    {
        return m_root.filePath(QStringLiteral("store/objects/")) + m_store.value(QStringLiteral("bucket"))
            + QStringLiteral("/") + prefix;
    }
    std::string endpoint() const { return m_store.value(QStringLiteral("endpoint")).toStdString(); }

private:
    // Blocks until both engines have reported that they serve. The folder permissions come first
    // because the database server needs them as it starts.
    TestEngines()
    {
        // The database server runs as an unprivileged user, which must reach its folder.
        QFile::setPermissions(
            m_root.path(), QFile::permissions(m_root.path()) | QFile::ExeOther | QFile::ExeGroup);
        const QString scripts = QStringLiteral(CORVAN_SOURCE_DIR "/scripts/");
        // The cluster script prints a single line, the database URL.
        m_postgresUrl = startEngine(m_postgres, scripts + QStringLiteral("pg-test-cluster"),
            {QStringLiteral("run"), m_root.filePath(QStringLiteral("postgresql"))}, 1)
                            .value(0);
        // The store script prints five lines, each a key, a space and a value; configFor() reads
        // bucket, endpoint, region and both access keys from them.
        const QStringList store = startEngine(m_storeProcess, scripts + QStringLiteral("s3-test-store/run"),
            {m_root.filePath(QStringLiteral("store"))}, 5);
        for (const QString& line : store) {
            // Splits at the first space, so a value may contain more of them: "region a b" gives
            // the key "region" and the value "a b".
            const auto space = line.indexOf(u' ');
            m_store.insert(line.left(space), line.mid(space + 1));
        }
    }
    ~TestEngines()
    {
        // Each script gets SIGTERM and up to 20 seconds to shut its engine down before it is
        // killed. This runs before the members are destroyed, so the temporary folder is still
        // there while the engines stop.
        for (QProcess* process : {&m_storeProcess, &m_postgres}) {
            process->terminate();
            if (!process->waitForFinished(20000)) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Starts a script that prints `lines` lines once its engine serves; ends the test binary when it does
    // not.
    static QStringList startEngine(
        QProcess& process, const QString& program, const QStringList& arguments, int lines)
    {
        // Runs in the child before the script is executed, and the setting survives that step. The
        // kernel sends the signal when the thread that started the child ends, so the first use of
        // the engines belongs on a thread that lasts as long as the tests.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // Standard output carries the lines read below; errors go straight to the test's own
        // output, where a failed start can be explained.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        QStringList got;
        // The 60 seconds apply to each wait, not to the whole start. The wait also fails when the
        // script exits, so an early exit does not use up the time.
        while (got.size() < lines && process.waitForReadyRead(60000)) {
            // Takes complete lines only; a half-received line stays in the process buffer until
            // its end arrives.
            while (process.canReadLine() && got.size() < lines) {
                got.push_back(QString::fromUtf8(process.readLine()).trimmed());
            }
        }
        if (got.size() < lines) {
            qFatal("%s did not start", qPrintable(program));
        }
        return got;
    }

    TestEngines* m_self = nullptr;
    // Declared before the processes so that it is destroyed after them, and the folder is removed
    // once nothing runs in it.
    QTemporaryDir m_root;
    QProcess m_postgres;
    QProcess m_storeProcess;
    QString m_postgresUrl;
    QMap<QString, QString> m_store;
};

// The object store's folder and back-end arguments of the service whose arguments were made last (members
// of a class are made after its base, which takes the arguments).
QString lastObjects;
// This handover has no lock: services have to be constructed one at a time.
QStringList lastArguments;

// With SQLite it returns no arguments and leaves both handover variables as they are. Otherwise it
// creates a database and config and fills both variables, since `objects` is lastObjects at its
// call.
QStringList argumentsOfANewBackend(QString& objects)
{
    if (backend() != Backend::postgresql) {
        return {};
    }
    static int next = 0;
    // Process id and counter make the prefix: process 4711 gives p4711n1, then p4711n2. The "n"
    // keeps the two numbers apart, so 1 and 23 cannot read like 12 and 3.
    const QString prefix = QStringLiteral("p") + QString::number(QCoreApplication::applicationPid())
        + QStringLiteral("n") + QString::number(++next);
    TestEngines& engines = TestEngines::instance();
    objects = engines.objectsOf(prefix);
    lastArguments = {QStringLiteral("--config"), engines.configFor(prefix)};
    return lastArguments;
}

// Creates nothing: it hands on the existing config path, so the second service opens the same
// database and prefix.
QStringList sameBackend(const QString& objects, const QStringList& arguments)
{
    lastObjects = objects;
    lastArguments = arguments;
    return arguments;
}

}  // namespace

ServiceProcess::ServiceProcess(QStringList extraArguments)
    : SyncServiceProcess(argumentsOfANewBackend(lastObjects) + extraArguments)
{
    // Taking the values out also empties the variables, so nothing of this service is left for the
    // next one.
    m_objects = std::exchange(lastObjects, QString());
    m_backendArguments = std::exchange(lastArguments, QStringList());
}

// Only the back-end arguments come from `other`; extra arguments it was started with are not
// repeated and must be passed again if wanted.
ServiceProcess::ServiceProcess(const ServiceProcess& other, QStringList extraArguments)
    : SyncServiceProcess(sameBackend(other.m_objects, other.m_backendArguments) + extraArguments)
{
    m_objects = std::exchange(lastObjects, QString());
    m_backendArguments = std::exchange(lastArguments, QStringList());
}

// An empty m_objects marks the SQLite back end here and in the methods below.
QString ServiceProcess::vaultFolder(const std::string& vaultId) const
{
    return (m_objects.isEmpty() ? dataDir() + QStringLiteral("/data/blobs/")
                                : m_objects + QStringLiteral("/"))
        + QString::fromStdString(vaultId);
}

QString ServiceProcess::blobFile(const std::string& vaultId, const std::string& contentId) const
{
    const QDir folder(vaultFolder(vaultId));
    // The object store keeps each object's bytes in "<key>._S3rver_object", beside files about it.
    const QString suffix = m_objects.isEmpty() ? QStringLiteral(".*") : QStringLiteral(".*._S3rver_object");
    const QStringList files = folder.entryList({QString::fromStdString(contentId) + suffix}, QDir::Files);
    // Two or more matches also give an empty path, so a result names the one stored file and never
    // an arbitrary pick.
    return files.size() == 1 ? folder.filePath(files.first()) : QString();
}

bool ServiceProcess::removeBlob(const std::string& vaultId, const std::string& contentId) const
{
    const QDir folder(vaultFolder(vaultId));
    // The pattern has no object suffix, unlike blobFile(), so the store's companion files for the
    // object are deleted with its bytes.
    const QStringList files
        = folder.entryList({QString::fromStdString(contentId) + QStringLiteral(".*")}, QDir::Files);
    bool removed = !files.isEmpty();
    for (const QString& file : files) {
        // The removal stands before `&&` so that the remaining files are still tried after one
        // fails. The result is false if any removal failed or nothing matched.
        removed = QFile::remove(folder.filePath(file)) && removed;
    }
    return removed;
}

bool ServiceProcess::vaultBlobsGone(const std::string& vaultId) const
{
    const QDir folder(vaultFolder(vaultId));
    // A missing folder counts as gone, and so does one that holds nothing but subfolders.
    return !folder.exists() || folder.isEmpty(QDir::Files | QDir::NoDotAndDotDot);
}

std::string ServiceProcess::blobOrigin() const
{
    return m_objects.isEmpty() ? baseUrl() : TestEngines::instance().endpoint();
}

std::string Reply::code() const
{
    // The checks run in this order because a const JSON value may be indexed only by a key it has,
    // and get() throws for a value that is not a string.
    return body.is_object() && body.contains("code") && body["code"].is_string()
        ? body["code"].get<std::string>()
        : std::string();
}

namespace {

Reply replyOf(const httplib::Result& result)
{
    Reply reply;
    if (!result) {
        return reply;
    }
    reply.status = result->status;
    reply.text = result->body;
    reply.headers = result->headers;
    // With exceptions off, a parse failure gives a discarded value, which becomes null below; an
    // empty body takes the same path. The raw text stays in `text`.
    reply.body = Json::parse(result->body, nullptr, false);
    if (reply.body.is_discarded()) {
        reply.body = nullptr;
    }
    return reply;
}

httplib::Headers withToken(httplib::Headers headers, const std::string& token)
{
    if (!token.empty()) {
        // Headers is a multimap, so this adds to an Authorization header given by the caller
        // instead of replacing it. An empty token sends none, which is how tests make
        // unauthenticated requests.
        headers.emplace("Authorization", "Bearer " + token);
    }
    return headers;
}

}  // namespace

std::unique_ptr<httplib::Client> Api::client() const
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    return client;
}

Reply Api::get(const std::string& path, const std::string& token) const
{
    return replyOf(client()->Get(path.c_str(), withToken({}, token)));
}

Reply Api::post(const std::string& path, const Json& body, const std::string& token,
    const httplib::Headers& headers) const
{
    return postText(path, body.dump(), token, headers);
}

// Sends the text unchanged but still labelled as JSON, so a test can post a malformed body that
// post() could not produce.
Reply Api::postText(const std::string& path, const std::string& body, const std::string& token,
    const httplib::Headers& headers) const
{
    return replyOf(client()->Post(path.c_str(), withToken(headers, token), body, "application/json"));
}

Reply Api::del(const std::string& path, const std::string& token) const
{
    return replyOf(client()->Delete(path.c_str(), withToken({}, token)));
}

std::unique_ptr<httplib::Client> Api::clientFor(const std::string& url)
{
    const auto slash = url.find('/', url.find("://") + 3);
    auto client = std::make_unique<httplib::Client>(url.substr(0, slash));
    // Pre-signed queries are sent exactly as signed.
    client->set_url_encode(false);
    client->set_connection_timeout(5);
    client->set_read_timeout(30);
    client->set_write_timeout(30);
    return client;
}

Reply Api::putUrl(const std::string& url, const std::string& bytes, const httplib::Headers& headers) const
{
    // A path alone is one of this service's.
    const auto client = url.rfind("http", 0) == 0 ? clientFor(url) : this->client();
    return replyOf(client->Put(pathOf(url).c_str(), headers, bytes, "application/octet-stream"));
}

Reply Api::getUrl(const std::string& url) const
{
    const auto client = url.rfind("http", 0) == 0 ? clientFor(url) : this->client();
    return replyOf(client->Get(pathOf(url).c_str()));
}

Reply Api::raw(const std::string& method, const std::string& path, const std::string& body,
    const httplib::Headers& headers) const
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body = body;
    return replyOf(client()->send(request));
}

Tokens signIn(const Api& api, const std::string& email, const std::string& deviceUid)
{
    const Reply requested = api.post("/v1/auth/email/request", {{"email", email}});
    // A rate-limited request (429) does not end the sign-in: the code is the same fixed one each
    // time, so verification is tried and its status decides.
    if (requested.status != 200 && requested.status != 429) {
        return {};
    }
    const Reply verified = api.post("/v1/auth/email/verify",
        {{"email", email}, {"code", fixedCode}, {"device_uid", deviceUid}, {"platform", "linux"}});
    if (verified.status != 200) {
        return {};
    }
    return Tokens {verified.body.value("access_token", ""), verified.body.value("refresh_token", "")};
}

std::string createVault(const Api& api, const std::string& token, const std::string& name)
{
    const Reply created = api.post("/v1/vaults", {{"name", name}, {"sync_mode", "merge_all"}}, token);
    return created.status == 200 ? created.body.value("id", "") : std::string();
}

Reply sync(const Api& api, const std::string& token, const std::string& vaultId, const Json& body,
    const std::string& idempotencyKey)
{
    httplib::Headers headers;
    // An empty key leaves the header out altogether instead of sending it blank.
    if (!idempotencyKey.empty()) {
        headers.emplace("Idempotency-Key", idempotencyKey);
    }
    return api.post("/v1/vaults/" + vaultId + "/sync", body, token, headers);
}

std::string contentId(int n)
{
    std::ostringstream text;
    text << std::hex;
    // Seeding from n makes the id the same in every run; n = 1 seeds with 7936.
    std::mt19937_64 generator(static_cast<std::uint64_t>(n) * 7919 + 17);
    for (int i = 0; i < 4; ++i) {
        // The stream resets its width after each number, so it is set every round. Without the
        // padding, a value with leading zeros would shorten the id below 4 × 16 = 64 characters.
        text.width(16);
        text.fill('0');
        text << generator();
    }
    return text.str();
}

std::string prefixOf(const std::string& id)
{
    return id.substr(0, 12);
}

Json trackUpsert(
    const std::string& trackUid, const std::string& contentId, long long sizeBytes, bool hasLocalFile)
{
    // The ciphertext ends with the track uid so that different tracks carry different metadata.
    return Json {{"track_uid", trackUid}, {"has_local_file", hasLocalFile}, {"size_bytes", sizeBytes},
        {"added_at", "2024-05-01T10:00:00.000Z"}, {"format", "flac"}, {"content_sha256", contentId},
        {"metadata_ciphertext", "c2VhbGVkIG1ldGFkYXRh" + trackUid}, {"metadata_nonce", "bm9uY2Vub25jZQ=="}};
}

Json operation(const std::string& type, Json payload)
{
    return Json {{"type", type}, {"payload", std::move(payload)}};
}

std::string pathOf(const std::string& url)
{
    const auto scheme = url.find("://");
    const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string statusLineOf(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits the read to five seconds, so a service that stays silent gives "" instead of hanging
    // the test.
    timeval timeout {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        // One read is enough for a status line that arrives in the first 512 bytes; the rest of
        // the answer is dropped.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        answer.assign(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

// Replaces an existing file's content. An executable file is made accessible to its owner alone.
bool writeFile(const QString& path, const QByteArray& bytes, bool executable)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    return !executable || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

RawConnection::RawConnection(int port, const std::string& sourceAddress, int receiveBuffer)
{
    const bool v6 = sourceAddress.find(':') != std::string::npos;
    // Close-on-exec keeps processes started by the test from inheriting the socket; an inherited
    // copy would hold the connection open after the destructor closed this one.
    m_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    // Set before connecting because the TCP window is negotiated in the handshake. A small buffer
    // makes the service's sends stall sooner when the test does not read.
    if (receiveBuffer > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (v6) {
        sockaddr_in6 source {};
        source.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, sourceAddress.c_str(), &source.sin6_addr);
        sockaddr_in6 target = source;
        target.sin6_port = htons(static_cast<uint16_t>(port));
        m_connected = ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0
            && ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    } else {
        sockaddr_in source {};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding first fixes the client address the service sees, with port 0 letting the kernel
        // choose a free one. If either call fails, m_connected stays false and the destructor
        // still closes the socket.
        m_connected = ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0
            && ::connect(m_fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
}

RawConnection::~RawConnection()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool RawConnection::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (m_connected && done < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed connection into an error return, where SIGPIPE would end the test binary.
        const ssize_t count = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return m_connected;
}

std::string RawConnection::readAnswer(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Bytes beyond one answer stay in m_pending for the next call. If answers of 100 and 80 bytes
    // arrive together, the first call returns 100 and the second returns 80 without waiting.
    std::string& answer = m_pending;
    for (;;) {
        const auto headEnd = answer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::size_t length = 0;
            const std::string head = answer.substr(0, headEnd);
            const auto field = head.find("Content-Length: ");
            if (field != std::string::npos) {
                // 16 is the length of "Content-Length: ", matched in exactly this spelling; stoul
                // stops at the line end. Without the field the length stays 0 and the answer ends
                // with its head.
                length = std::stoul(head.substr(field + 16));
            }
            if (answer.size() >= headEnd + 4 + length) {
                std::string whole = answer.substr(0, headEnd + 4 + length);
                answer.erase(0, whole.size());
                return whole;
            }
        }
        // The remaining time is computed anew each round, so a slow trickle of bytes cannot extend
        // the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd waiting {m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[65536];
        const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    // On timeout or close the partial bytes are handed out and m_pending is emptied, so they do
    // not lead the next answer.
    std::string rest;
    rest.swap(answer);
    return rest;
}

bool RawConnection::closedWithin(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd waiting {m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[65536];
        // The end of a connection shows only after the bytes before it are read, so data is
        // drained until recv gives 0 (orderly close) or an error such as a reset.
        if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

int statusOf(const std::string& answer)
{
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) {
        return 0;
    }
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9, which is why at least 12
    // are required above.
    return std::atoi(answer.substr(9, 3).c_str());
}

Json bodyOf(const std::string& answer)
{
    const auto headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return nullptr;
    }
    // Everything after the head is parsed, so the text should hold one answer, as readAnswer()
    // returns it.
    Json body = Json::parse(answer.substr(headEnd + 4), nullptr, false);
    return body.is_discarded() ? Json(nullptr) : body;
}

int servicePid(const QString& dataDir)
{
    const std::string wanted = dataDir.toStdString() + "/data";
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const int pid = entry.toInt(&number);
        if (!number) {
            continue;
        }
        std::ifstream file("/proc/" + entry.toStdString() + "/cmdline", std::ios::binary);
        std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Arguments in cmdline each end with a NUL. As spaces, they let the search below match a
        // whole argument: " /tmp/a/data " is not found in a command line that names /tmp/a/data2.
        std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
        if (commandLine.find("corvan-sync-service") != std::string::npos
            && commandLine.find(" " + wanted + " ") != std::string::npos) {
            return pid;
        }
    }
    return 0;
}

bool endedWithin(int pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is the reliable mark; the state letter follows two characters later.
        const auto close = text.rfind(')');
        // Empty text means the process entry is gone. A zombie has ended too, but stays listed
        // until its parent collects it.
        if (text.empty()
            || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string randomBytes(std::size_t count)
{
    // The fixed seed repeats the same sequence in each run, but the generator is shared, so the
    // bytes a call gets depend on the calls before it.
    static std::mt19937 generator(12345);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

}  // namespace corvan::service::test
