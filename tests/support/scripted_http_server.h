#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvan::test {

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;  // "GET", "POST", ...
    QString path;  // as sent (still URL-encoded), without the query
    QString query;  // as sent, without "?"; empty when none
    QList<std::pair<QByteArray, QByteArray>> headers;  // in the order received
    QByteArray body;

    // The value of a header (name compared without case); nothing when it was not sent.
    std::optional<QByteArray> header(const QByteArray& name) const;
    // A query parameter, decoded; nothing when absent.
    std::optional<QString> queryValue(const QString& name) const;
    // The body as JSON; null when it is empty or not JSON.
    Json json() const;
};

// What the server does with one request.
struct ScriptedAnswer {
    enum class Kind {
        respond,  // status, headers and body
        closeWithoutAnswer,  // closes the connection without a byte of answer
        neverAnswer,  // keeps the connection open and silent until the server stops
        cutOff,  // status and headers announcing the whole body, then part of the body, then closes
    };

    Kind kind = Kind::respond;
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<std::pair<QByteArray, QByteArray>> headers;  // sent besides Content-Type and Content-Length
    // Waited after the whole request has arrived (and been recorded), before answering or closing.
    std::chrono::milliseconds delay {0};
    // For cutOff: how many bytes of the body are sent before the connection closes.
    qsizetype cutOffAfter = 0;
    // When set, the answer also waits until the test opens it.
    std::shared_ptr<std::atomic<bool>> release;

    static ScriptedAnswer json(int status, const Json& body);
    static ScriptedAnswer ok(const Json& body = Json::object());
    static ScriptedAnswer raw(int status, QByteArray body, QByteArray contentType = "text/plain");
    static ScriptedAnswer closeWithoutAnswer();
    static ScriptedAnswer neverAnswer();
    // A 200 answer whose Content-Length announces all of `body`, of which only the first `sentBytes`
    // arrive before the connection closes.
    static ScriptedAnswer cutOff(QByteArray body, qsizetype sentBytes);
    // This answer, given `wait` later.
    ScriptedAnswer after(std::chrono::milliseconds wait) const;
    // This answer, given once `gate` is true: for an answer that must arrive after something else.
    ScriptedAnswer heldUntil(std::shared_ptr<std::atomic<bool>> gate) const;
    // This answer with one more header.
    ScriptedAnswer withHeader(QByteArray name, QByteArray value) const;
};

// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests of network code: it runs on its own
// thread, so it answers while the test waits in any way, answers each method and path as scripted,
// and records every request it receives. Requests nobody scripted get 404 {"error": "not found"}.
// Every answer closes its connection. Stops (closing every connection) when destroyed.
class ScriptedHttpServer {
public:
    using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    QUrl baseUrl() const;
    quint16 port() const;

    // Answers for `method` and `path`, one per request in turn; the last one repeats for every later
    // request. Replaces what was scripted for them before.
    void script(const QByteArray& method, const QString& path, QList<ScriptedAnswer> answers);
    void script(const QByteArray& method, const QString& path, ScriptedAnswer answer);
    // An answer computed for each request (called on the server's thread).
    void handle(const QByteArray& method, const QString& path, Handler handler);

    // Every request received so far, in order of arrival; or those for one method and path.
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QByteArray& method, const QString& path) const;
    int count(const QByteArray& method, const QString& path) const;
    void clearRequests();
    // Processes events until `count` requests for `method` and `path` have arrived.
    bool waitForRequests(
        const QByteArray& method, const QString& path, int count, int timeoutMs = 5000) const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
    class Thread;
    std::unique_ptr<Thread> m_thread;
    quint16 m_port = 0;
};

}  // namespace corvan::test
