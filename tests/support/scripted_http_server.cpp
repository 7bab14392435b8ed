#include "scripted_http_server.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <future>

using namespace Qt::StringLiterals;

namespace corvan::test {

std::optional<QByteArray> RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<QString> RecordedRequest::queryValue(const QString& name) const
{
    const QUrlQuery items(query);
    if (!items.hasQueryItem(name)) {
        return std::nullopt;
    }
    return items.queryItemValue(name, QUrl::FullyDecoded);
}

Json RecordedRequest::json() const
{
    if (body.trimmed().isEmpty()) {
        return nullptr;
    }
    try {
        return parseJson(body);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

ScriptedAnswer ScriptedAnswer::json(int status, const Json& body)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = compactJson(body);
    return answer;
}

ScriptedAnswer ScriptedAnswer::ok(const Json& body)
{
    return json(200, body);
}

ScriptedAnswer ScriptedAnswer::raw(int status, QByteArray body, QByteArray contentType)
{
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.contentType = std::move(contentType);
    return answer;
}

ScriptedAnswer ScriptedAnswer::closeWithoutAnswer()
{
    ScriptedAnswer answer;
    answer.kind = Kind::closeWithoutAnswer;
    return answer;
}

ScriptedAnswer ScriptedAnswer::neverAnswer()
{
    ScriptedAnswer answer;
    answer.kind = Kind::neverAnswer;
    return answer;
}

ScriptedAnswer ScriptedAnswer::cutOff(QByteArray body, qsizetype sentBytes)
{
    ScriptedAnswer answer = raw(200, std::move(body), "application/octet-stream");
    answer.kind = Kind::cutOff;
    answer.cutOffAfter = sentBytes;
    return answer;
}

ScriptedAnswer ScriptedAnswer::after(std::chrono::milliseconds wait) const
{
    ScriptedAnswer answer = *this;
    answer.delay = wait;
    return answer;
}

ScriptedAnswer ScriptedAnswer::heldUntil(std::shared_ptr<std::atomic<bool>> gate) const
{
    ScriptedAnswer answer = *this;
    answer.release = std::move(gate);
    return answer;
}

ScriptedAnswer ScriptedAnswer::withHeader(QByteArray name, QByteArray value) const
{
    ScriptedAnswer answer = *this;
    answer.headers.append({std::move(name), std::move(value)});
    return answer;
}

struct ScriptedHttpServer::Shared {
    struct Script {
        QList<ScriptedAnswer> answers;
        qsizetype next = 0;
        Handler handler;
    };

    mutable QMutex mutex;
    QHash<QString, Script> scripts;
    QList<RecordedRequest> received;

    static QString keyOf(const QByteArray& method, const QString& path)
    {
        return QString::fromLatin1(method.toUpper()) + u' ' + path;
    }

    // Records the request and picks its answer.
    ScriptedAnswer arrive(const RecordedRequest& request)
    {
        Handler handler;
        {
            QMutexLocker lock(&mutex);
            received.append(request);
            const auto it = scripts.find(keyOf(request.method, request.path));
            if (it == scripts.end()) {
                return ScriptedAnswer::json(404, Json {{"error", "not found"}});
            }
            if (!it->handler) {
                const ScriptedAnswer answer = it->answers.at(std::min(it->next, it->answers.size() - 1));
                ++it->next;
                return answer;
            }
            handler = it->handler;
        }
        return handler(request);
    }
};

namespace {

QByteArray reasonPhrase(int status)
{
    static const QHash<int, QByteArray> phrases {{200, "OK"}, {201, "Created"}, {204, "No Content"},
        {301, "Moved Permanently"}, {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"}, {409, "Conflict"},
        {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}};
    return phrases.value(status, "Status");
}

// A whole request at the front of `buffer` (taken out of it), or nothing while it is incomplete.
std::optional<RecordedRequest> takeRequest(QByteArray& buffer)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    RecordedRequest request;
    request.method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);
    const qsizetype queryStart = target.indexOf('?');
    request.path = QString::fromLatin1(queryStart < 0 ? target : target.left(queryStart));
    request.query = queryStart < 0 ? QString() : QString::fromLatin1(target.mid(queryStart + 1));
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            contentLength = value.toLongLong();
        }
    }
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() < bodyStart + contentLength) {
        return std::nullopt;
    }
    request.body = buffer.mid(bodyStart, contentLength);
    buffer.remove(0, bodyStart + contentLength);
    return request;
}

void carryOut(QTcpSocket* socket, const ScriptedAnswer& answer)
{
    switch (answer.kind) {
    case ScriptedAnswer::Kind::neverAnswer:
        return;
    case ScriptedAnswer::Kind::closeWithoutAnswer:
        socket->disconnectFromHost();
        return;
    case ScriptedAnswer::Kind::respond:
    case ScriptedAnswer::Kind::cutOff:
        break;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status)
        + "\r\nContent-Type: " + answer.contentType
        + "\r\nContent-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : answer.headers) {
        response += name + ": " + value + "\r\n";
    }
    response += "\r\n"
        + (answer.kind == ScriptedAnswer::Kind::cutOff ? answer.body.left(answer.cutOffAfter) : answer.body);
    socket->write(response);
    socket->disconnectFromHost();
}

// Carries the answer out once its gate (if any) is open, looking every few milliseconds.
void carryOutWhenReleased(QTcpSocket* socket, const ScriptedAnswer& answer)
{
    if (!answer.release || *answer.release) {
        carryOut(socket, answer);
        return;
    }
    QTimer::singleShot(5, socket, [socket, answer] { carryOutWhenReleased(socket, answer); });
}

}  // namespace

class ScriptedHttpServer::Thread final : public QThread {
public:
    explicit Thread(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { }

    std::promise<quint16> listening;

protected:
    void run() override
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            listening.set_value(0);
            return;
        }
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                accept(socket);
            }
        });
        listening.set_value(server.serverPort());
        exec();
        // Stopping: every connection still open (one that never gets an answer) closes here.
        for (QTcpSocket* socket : server.findChildren<QTcpSocket*>()) {
            socket->abort();
        }
    }

private:
    void accept(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // One request per connection: every answer closes it.
            if (socket->property("answered").toBool()) {
                return;
            }
            std::optional<RecordedRequest> request = takeRequest(*buffer);
            if (!request) {
                return;
            }
            socket->setProperty("answered", true);
            const ScriptedAnswer answer = m_shared->arrive(*request);
            QTimer::singleShot(
                answer.delay, socket, [socket, answer] { carryOutWhenReleased(socket, answer); });
        });
    }

    std::shared_ptr<Shared> m_shared;
};

ScriptedHttpServer::ScriptedHttpServer() : m_shared(std::make_shared<Shared>())
{
    m_thread = std::make_unique<Thread>(m_shared);
    std::future<quint16> port = m_thread->listening.get_future();
    m_thread->start();
    m_port = port.get();
    if (m_port == 0) {
        qFatal("the scripted HTTP server cannot listen on 127.0.0.1");
    }
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    m_thread->quit();
    m_thread->wait();
}

QUrl ScriptedHttpServer::baseUrl() const
{
    return QUrl(u"http://127.0.0.1:"_s + QString::number(m_port));
}

quint16 ScriptedHttpServer::port() const
{
    return m_port;
}

void ScriptedHttpServer::script(const QByteArray& method, const QString& path, QList<ScriptedAnswer> answers)
{
    if (answers.isEmpty()) {
        qFatal("a script needs at least one answer");
    }
    QMutexLocker lock(&m_shared->mutex);
    m_shared->scripts.insert(Shared::keyOf(method, path), {std::move(answers), 0, {}});
}

void ScriptedHttpServer::script(const QByteArray& method, const QString& path, ScriptedAnswer answer)
{
    script(method, path, QList<ScriptedAnswer> {std::move(answer)});
}

void ScriptedHttpServer::handle(const QByteArray& method, const QString& path, Handler handler)
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->scripts.insert(Shared::keyOf(method, path), {{}, 0, std::move(handler)});
}

QList<RecordedRequest> ScriptedHttpServer::requests() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->received;
}

QList<RecordedRequest> ScriptedHttpServer::requests(const QByteArray& method, const QString& path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest& request : requests()) {
        if (request.method.compare(method, Qt::CaseInsensitive) == 0 && request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

int ScriptedHttpServer::count(const QByteArray& method, const QString& path) const
{
    return int(requests(method, path).size());
}

void ScriptedHttpServer::clearRequests()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->received.clear();
}

bool ScriptedHttpServer::waitForRequests(
    const QByteArray& method, const QString& path, int wanted, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return count(method, path) >= wanted; }, timeoutMs);
}

}  // namespace corvan::test
