/*
 * Drives a running sync service over loopback HTTP and builds the requests its tests send. HTTP
 * results pass through replyOf, which turns a transport failure or a non-JSON body into plain
 * field values. A typical flow is signIn for tokens, createVault for a vault id, then sync with
 * operations built by trackUpsert; pathOf reduces the links in an answer to what a later PUT
 * needs. The id and byte helpers use fixed seeds, so their values repeat from run to run.
 * statusLineOf goes around the HTTP client and works on a bare socket.
 */
#include "service_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <sstream>

namespace corvan::service::test {

QString ServiceProcess::blobFile(const std::string& vaultId, const std::string& contentId) const
{
    const QDir folder(dataDir() + QStringLiteral("/data/blobs/") + QString::fromStdString(vaultId));
    const QStringList files
        = folder.entryList({QString::fromStdString(contentId) + QStringLiteral(".*")}, QDir::Files);
    // Two or more matches also give an empty path, so a duplicate blob shows up as a failure
    // instead of one file being picked.
    return files.size() == 1 ? folder.filePath(files.first()) : QString();
}

std::string Reply::code() const
{
    // The order matters: body is const here, and operator[] on a const JSON object needs the key
    // to exist, so contains comes first.
    return body.is_object() && body.contains("code") && body["code"].is_string()
        ? body["code"].get<std::string>()
        : std::string();
}

namespace {

Reply replyOf(const httplib::Result& result)
{
    Reply reply;
    if (!result) {
        // The defaults stand for "no answer": status 0 and a null body, which no real HTTP status
        // can be confused with.
        return reply;
    }
    reply.status = result->status;
    reply.text = result->body;
    reply.headers = result->headers;
    // With exceptions turned off, a parse error comes back as a discarded value; it becomes null
    // below so that it can be dumped and compared like other JSON. The raw text is kept either
    // way.
    reply.body = Json::parse(result->body, nullptr, false);
    if (reply.body.is_discarded()) {
        reply.body = nullptr;
    }
    return reply;
}

httplib::Headers withToken(httplib::Headers headers, const std::string& token)
{
    // An empty token sends no Authorization header at all, which is how the unauthenticated calls
    // are made.
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    return headers;
}

}  // namespace

std::unique_ptr<httplib::Client> Api::client() const
{
    // Timeouts are in seconds: a service that hangs fails the call, with status 0 in the reply,
    // instead of blocking the test run.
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

Reply Api::postText(const std::string& path, const std::string& body, const std::string& token,
    const httplib::Headers& headers) const
{
    return replyOf(client()->Post(path.c_str(), withToken(headers, token), body, "application/json"));
}

Reply Api::del(const std::string& path, const std::string& token) const
{
    return replyOf(client()->Delete(path.c_str(), withToken({}, token)));
}

Reply Api::putUrl(const std::string& url, const std::string& bytes, const httplib::Headers& headers) const
{
    // The host and port inside the URL are dropped and the request goes to m_port, so a link
    // issued by one instance can be tried on another.
    return replyOf(client()->Put(pathOf(url).c_str(), headers, bytes, "application/octet-stream"));
}

Reply Api::getUrl(const std::string& url) const
{
    return replyOf(client()->Get(pathOf(url).c_str()));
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
    // 429 means a code was requested for this address shortly before. That code may still be open,
    // so verification is tried anyway.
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
    // Without a key the header is left out, not sent empty.
    if (!idempotencyKey.empty()) {
        headers.emplace("Idempotency-Key", idempotencyKey);
    }
    return api.post("/v1/vaults/" + vaultId + "/sync", body, token, headers);
}

std::string contentId(int n)
{
    std::ostringstream text;
    text << std::hex;
    // Seeding from n makes the id a pure function of it: n = 1 seeds with 7936 and gives the same
    // text each time.
    std::mt19937_64 generator(static_cast<std::uint64_t>(n) * 7919 + 17);
    for (int i = 0; i < 4; ++i) {
        // The width applies to one insertion only, so it is set again for each number.
        // Zero-padding to 16 digits keeps the total at 4 * 16 = 64 even when a number has leading
        // zeros.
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
    timeval timeout {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        // One read of up to 512 bytes, waiting at most 5 seconds. Without a line break in it, the
        // whole text read is returned.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        answer.assign(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

bool writeFile(const QString& path, const QByteArray& bytes, bool executable)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    // Permissions are set after the content is written; the file is closed on return, so a script
    // can be started right away.
    return !executable || file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::string randomBytes(std::size_t count)
{
    // The generator lives across calls: two calls give different bytes, and a result depends on
    // the calls made before it.
    static std::mt19937 generator(12345);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

}  // namespace corvan::service::test
