#pragma once

// Internals of HttpServer shared by http_server.cpp and http_connection.cpp.

#include "http_server.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <list>
#include <map>
#include <thread>

namespace corvan::service {

using SteadyClock = std::chrono::steady_clock;

// The bytes of one connection, plain or TLS. Every call and callback happens on the connection's thread.
class Transport {
public:
    using Done = std::function<void(const std::error_code&, std::size_t)>;
    virtual ~Transport() = default;
    virtual void handshake(std::function<void(const std::error_code&)> done) = 0;
    // Waits until bytes can be read, then reads into the buffer `buffer` gives at that moment (so an idle
    // connection holds no buffer).
    virtual void read(std::function<std::span<char>()> buffer, Done done) = 0;
    // Writes some of `first` (or of `second` when `first` is empty).
    virtual void writeSome(std::span<const char> first, std::span<const char> second, Done done) = 0;
    // Ends the sending direction (FIN) while reading stays possible.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
};

std::unique_ptr<Transport> plainTransport(asio::ip::tcp::socket socket);
std::unique_ptr<Transport> tlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context);

// One I/O thread: its event loop, its connections and the tick that checks their deadlines.
struct IoSlot {
    asio::io_context io {1};
    asio::steady_timer tick {io};
    std::list<std::shared_ptr<HttpConnection>> connections;
    std::thread thread;
};

// How many connections each source holds, against the caps.
class SourceCounts {
public:
    // False when the source already holds `cap`.
    bool add(const std::string& source, std::size_t cap);
    void remove(const std::string& source);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::size_t> m_counts;
};

struct HttpServer::Impl {
    std::vector<std::unique_ptr<IoSlot>> slots;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::size_t nextSlot = 0;
    SourceCounts sources;
    std::atomic<std::size_t> connections = 0;
    // Refused at accept since the last report (logged once a minute at most).
    std::atomic<std::size_t> refusedTotal = 0;
    std::atomic<std::size_t> refusedPerSource = 0;
    SteadyClock::time_point lastReport = SteadyClock::now();
    asio::steady_timer* acceptRetry = nullptr;
};

// The address a source is counted under: IPv4 as it is, IPv6 as its /64 (one network), v4-mapped IPv6 as
// IPv4.
std::string sourceKeyOf(const asio::ip::address& address);
bool inRanges(const asio::ip::address& address, const std::vector<AddressRange>& ranges);

// One accepted connection, living on one IoSlot.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(HttpServer& server, IoSlot& slot, std::unique_ptr<Transport> transport, std::string source,
        bool trustedPeer, bool tls);
    ~HttpConnection();

    void start();
    void checkDeadline(SteadyClock::time_point now);
    // Stop of the service: an idle connection closes now, one with a request closes after its answer.
    void beginStop();
    void cut(const char* why);
    bool closed() const { return m_phase == Phase::Closed; }

    // From the exchange, on this connection's thread.
    void startBodyRead(const std::shared_ptr<Exchange>& exchange, std::function<void(std::string)> done);
    void startBodyStream(const std::shared_ptr<Exchange>& exchange, std::shared_ptr<BodySink> sink,
        std::function<void(bool)> done);
    void sendResponse(const std::shared_ptr<Exchange>& exchange, HttpResponse response);

    std::list<std::shared_ptr<HttpConnection>>::iterator position;

private:
    enum class Phase { Handshake, Head, Service, Body, Handler, Writing, Lingering, Closed };

    // Progress of a body or an answer against the minimum rate.
    struct RateWindow {
        SteadyClock::time_point start;
        std::uint64_t moved = 0;
        std::uint64_t target = 0;
        bool paused = false;
    };

    void readHead();
    void onHeadBytes();
    void refuseHead(int status, const std::string& message, const std::string& code);
    void beginWindow(std::uint64_t remaining);
    void continueBody();
    void continueStream();
    void bodyArrived();
    void writeMore();
    void writeDone();
    void finishExchange(int status, const char* note);
    void close();
    // After a last answer: stop sending, read and drop what the client still sends for a moment, then
    // close. Closed at once, a socket with unread bytes is reset, and the client may lose the answer.
    void closeGracefully();
    void sendContinue(std::function<void()> then);

    HttpServer& m_server;
    IoSlot& m_slot;
    std::unique_ptr<Transport> m_transport;
    std::string m_peerSource;  // counted at accept unless the peer is a trusted proxy
    std::string m_countedSource;  // what this connection counts against
    bool m_trustedPeer;
    bool m_tls;
    Phase m_phase = Phase::Handshake;
    bool m_stopRequested = false;
    bool m_reading = false;

    SteadyClock::time_point m_headDeadline;
    SteadyClock::time_point m_idleSince;
    std::size_t m_served = 0;
    std::size_t m_inFill = std::string::npos;  // where a read into m_in began
    std::size_t m_headScanned = 0;  // bytes of m_in already looked at for the end of a head
    std::string m_in;  // received, not yet taken: a head, the start of a body, or pipelined requests

    std::shared_ptr<Exchange> m_exchange;
    std::uint64_t m_bodyRemaining = 0;
    bool m_bodyConsumed = true;
    std::string m_body;
    std::size_t m_bodyFill = 0;
    std::function<void(std::string)> m_bodyDone;
    std::shared_ptr<BodySink> m_sink;
    std::function<void(bool)> m_streamDone;
    RateWindow m_window;

    std::string m_outHead;
    std::string m_outBody;
    std::size_t m_outOffset = 0;  // into head + body
    std::function<long long(std::uint64_t, char*, std::size_t)> m_stream;
    std::uint64_t m_streamLength = 0;
    std::uint64_t m_streamOffset = 0;
    std::vector<char> m_streamBuffer;
    std::size_t m_streamFill = 0;
    std::size_t m_streamSent = 0;
    bool m_closeAfter = false;
    SteadyClock::time_point m_lingerUntil;
    std::size_t m_lingered = 0;
    int m_status = 0;
};

}  // namespace corvan::service
