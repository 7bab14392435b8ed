#pragma once

#include "http_head.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvan::service {

// An answer. Either `body` (held in memory) or `stream` (read piece by piece, for blobs) is sent.
struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Reads up to `length` bytes at `offset` into `buffer`; <= 0 ends the connection.
    std::function<long long(std::uint64_t offset, char* buffer, std::size_t length)> stream;
    std::uint64_t streamLength = 0;
    bool close = false;  // end the connection after the answer
};

// Where a streamed request body goes (uploads). Called on the connection's I/O thread only.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Room to receive into; empty while the sink is busy with what it has, and then `resume` (which may be
    // called on any thread) is called once there is room again.
    virtual std::span<char> room(std::function<void()> resume) = 0;
    // `count` bytes arrived in the room; false when the sink failed (the request is then refused).
    virtual bool received(std::size_t count) = 0;
};

// An address range named by --trusted-proxy: "203.0.113.7", "10.0.0.0/8", "2001:db8::/32".
struct AddressRange {
    std::string text;
    std::vector<unsigned char> prefix;  // 4 or 16 bytes
    int bits = 0;
};
std::optional<AddressRange> parseAddressRange(const std::string& text);

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string tlsCert;  // PEM certificate chain; empty: plain HTTP
    std::string tlsKey;
    int ioThreads = 4;
    HeadLimits headLimits;
    // The request head must be whole this long after the connection opened (TLS handshake included) or after
    // its first byte; an idle kept-alive connection is closed after `keepAliveTimeout`.
    std::chrono::milliseconds headTimeout {10000};
    std::chrono::milliseconds keepAliveTimeout {30000};
    // Bodies and answers move at least `minRate` bytes per second, measured over every `bodyTimeout` (or
    // what is left, when less).
    std::chrono::milliseconds bodyTimeout {20000};
    std::uint64_t minRate = 1024;
    std::size_t maxConnections = 16384;
    std::size_t maxConnectionsPerSource = 64;
    std::vector<AddressRange> trustedProxies;
    // Request bodies and answers held in memory by all requests together; one source may hold a quarter.
    std::uint64_t requestMemory = 128ULL * 1024 * 1024;
};

class HttpConnection;
class HttpServer;
struct IoSlot;

// One request and its answer. The head is read; the rest is asked for by the listener, from any thread:
// the body (whole, or streamed into a sink), then the answer. Handlers may answer at once or much later
// (nothing waits on a thread meanwhile).
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(HttpServer& server, std::weak_ptr<HttpConnection> connection, RequestHead head,
        std::string source, bool tls);

    const RequestHead& head() const { return m_head; }
    // Who sent it: the peer's address, or the one a trusted proxy names (an IPv6 address as its /64).
    const std::string& source() const { return m_source; }
    bool tls() const { return m_tls; }
    std::chrono::steady_clock::time_point started() const { return m_started; }

    // The whole body (at most the head's Content-Length, checked against the route's limit by the caller);
    // `done` runs on the connection's thread. A body that does not fit into the memory budget is answered
    // 503 without calling `done`.
    void readBody(std::function<void(std::string body)> done);
    // The body into `sink`; `done(true)` once every byte arrived, `done(false)` when the sink failed. Runs on
    // the connection's thread. A connection cut meanwhile calls neither.
    void streamBody(std::shared_ptr<BodySink> sink, std::function<void(bool complete)> done);
    // Sends the answer (once; later calls do nothing). An unread body ends the connection after it.
    void respond(HttpResponse response);
    // The connection is gone: an answer would go nowhere.
    bool abandoned() const { return m_abandoned.load(); }

private:
    friend class HttpConnection;
    friend class HttpServer;

    HttpServer& m_server;
    std::weak_ptr<HttpConnection> m_connection;
    RequestHead m_head;
    std::string m_source;
    bool m_tls;
    std::chrono::steady_clock::time_point m_started;
    std::atomic<bool> m_answered = false;
    std::atomic<bool> m_abandoned = false;
    // Bytes of the memory budget this request holds (its body, its answer), given back when it goes.
    std::atomic<std::uint64_t> m_reserved = 0;
    std::function<void(std::function<void()>)> m_dispatch;

public:
    ~Exchange();
};

// Called on an I/O thread for every complete request head. It must not block: blocking work goes to a
// worker pool, which later calls the exchange back.
class RequestListener {
public:
    virtual ~RequestListener() = default;
    virtual void onRequest(const std::shared_ptr<Exchange>& exchange) = 0;
};

// Bytes of request bodies and answers held in memory, against one limit for all and a quarter of it per
// source.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t limit) : m_limit(limit) { }
    bool tryReserve(const std::string& source, std::uint64_t bytes);
    // Answers are taken whatever the level (the work is done); new bodies wait until it is below the limit.
    void forceReserve(const std::string& source, std::uint64_t bytes);
    void release(const std::string& source, std::uint64_t bytes);
    bool exceeded() const;

private:
    std::uint64_t m_limit;
    mutable std::mutex m_mutex;
    std::uint64_t m_used = 0;
    std::unordered_map<std::string, std::uint64_t> m_bySource;
};

// The event-driven HTTP/1.1 server: a few I/O threads each run an event loop over many connections; no
// connection holds a thread while it is idle, trickles or waits for its handler.
class HttpServer {
public:
    HttpServer(HttpServerOptions options, RequestListener& listener);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the address (throws std::runtime_error with the reason) and gives the port.
    int bind();
    // Starts the I/O threads: connections are accepted from now on.
    void start();

    // Stops accepting and closes idle connections; requests in flight go on, their connections close after
    // the answer.
    void beginStop();
    // Waits for the requests in flight until `deadline`, then cuts what is left and ends the I/O threads.
    // Returns the number of requests cut.
    std::size_t stop(std::chrono::steady_clock::time_point deadline);

    MemoryBudget& memory() { return m_memory; }
    const HttpServerOptions& options() const { return m_options; }
    // Requests between their head and the end of their answer.
    std::size_t requestsInFlight() const { return m_inFlight.load(); }

private:
    friend class HttpConnection;
    friend class Exchange;
    struct Impl;

    void onEverySlot(const std::function<void(IoSlot&)>& work);
    void requestStarted() { ++m_inFlight; }
    void requestEnded() { --m_inFlight; }
    bool stopping() const { return m_stopping.load(); }

    HttpServerOptions m_options;
    RequestListener& m_listener;
    MemoryBudget m_memory;
    std::atomic<std::size_t> m_inFlight = 0;
    std::atomic<bool> m_stopping = false;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace corvan::service
