/*
 * Runs one HTTP/1.1 connection as a state machine over a plain or TLS transport. Bytes gathered in
 * m_in become a request head, the head becomes an Exchange for the listener, and the listener's
 * side then asks for the body, whole or streamed, and sends the response. After that the
 * connection reads the next head or lingers and closes. m_phase decides what may happen next:
 * asynchronous callbacks check it first, because the connection can be closed while they are
 * pending. Time limits act only when checkDeadline() is called from outside.
 */
#include "http_server_impl.h"

#include "api_error.h"
#include "log.h"

#include <algorithm>

namespace corvan::service {

namespace {

// The step by which m_in grows for a head, and the size of the discard buffer while lingering.
constexpr std::size_t headReadPiece = 4 * 1024;
// The smallest room offered to a body read, unless less of the body is left.
constexpr std::size_t bodyReadPiece = 64 * 1024;
// The most of a streamed response held in memory at one time.
constexpr std::size_t streamPiece = 256 * 1024;

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(asio::ip::tcp::socket socket) : m_socket(std::move(socket))
    {
        // A readiness wait can end with nothing to read; non-blocking mode makes read_some()
        // report that instead of stalling the loop.
        std::error_code ignored;
        m_socket.non_blocking(true, ignored);
    }

    // Nothing to negotiate: `done` runs before this returns, so start() goes straight on to
    // reading the head.
    void handshake(std::function<void(const std::error_code&)> done) override { done({}); }

    void read(std::function<std::span<char>()> buffer, Done done) override
    {
        // The buffer is asked for only once the socket is readable, so a waiting connection needs
        // no room for bytes that have not come.
        m_socket.async_wait(asio::ip::tcp::socket::wait_read,
            [this, buffer = std::move(buffer), done = std::move(done)](const std::error_code& error) mutable {
                if (error) {
                    done(error, 0);
                    return;
                }
                const std::span<char> room = buffer();
                std::error_code readError;
                const std::size_t count
                    = m_socket.read_some(asio::buffer(room.data(), room.size()), readError);
                if (readError == asio::error::would_block || readError == asio::error::try_again) {
                    // `buffer` has already been called and may have grown a string and moved its
                    // fill mark. Calling it again would grow it twice, so the retry hands out the
                    // same room.
                    read([room] { return room; }, std::move(done));
                    return;
                }
                done(readError, count);
            });
    }

    void writeSome(std::span<const char> first, std::span<const char> second, Done done) override
    {
        // Both spans go out in one call. The count may end anywhere in either of them; writeMore()
        // works out where to go on.
        const std::array<asio::const_buffer, 2> buffers {
            asio::buffer(first.data(), first.size()), asio::buffer(second.data(), second.size())};
        m_socket.async_write_some(buffers, std::move(done));
    }

    void shutdownSend() override
    {
        std::error_code ignored;
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }

    void close() override
    {
        std::error_code ignored;
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

private:
    asio::ip::tcp::socket m_socket;
};

class TlsTransport final : public Transport {
public:
    TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
        : m_stream(std::move(socket), context)
    {
    }

    void handshake(std::function<void(const std::error_code&)> done) override
    {
        m_stream.async_handshake(asio::ssl::stream_base::server, std::move(done));
    }

    // Bytes may already wait inside the TLS engine (a client's first request often comes with the end of
    // the handshake), so the read goes to the stream at once instead of waiting on the socket.
    void read(std::function<std::span<char>()> buffer, Done done) override
    {
        const std::span<char> room = buffer();
        m_stream.async_read_some(asio::buffer(room.data(), room.size()), std::move(done));
    }

    void writeSome(std::span<const char> first, std::span<const char> second, Done done) override
    {
        // One span at a time: with a head of 200 bytes and a body of 5000, this call writes at
        // most 200, and writeMore() offers the body on its next round.
        const std::span<const char> part = first.empty() ? second : first;
        m_stream.async_write_some(asio::buffer(part.data(), part.size()), std::move(done));
    }

    void shutdownSend() override
    {
        std::error_code ignored;
        m_stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }

    void close() override
    {
        std::error_code ignored;
        m_stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        m_stream.lowest_layer().close(ignored);
    }

private:
    asio::ssl::stream<asio::ip::tcp::socket> m_stream;
};

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

// The path as logged: printable characters only and bounded, whatever a client sent.
std::string loggablePath(std::string_view path)
{
    std::string text(path.substr(0, 160));
    for (char& c : text) {
        // A space is replaced too, so the path stays one word of the log line, and a line break
        // cannot begin a new line: "a b" is logged as "a?b".
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            c = '?';
        }
    }
    return text;
}

// The rightmost address of X-Forwarded-For: the one the trusted proxy itself saw.
std::optional<asio::ip::address> forwardedAddress(const RequestHead& head)
{
    const std::string* value = nullptr;
    for (const auto& [name, text] : head.fields) {
        if (name == "x-forwarded-for") {
            // No break here: when the field is repeated, the last one counts, as its end is the
            // rightmost part of the whole list.
            value = &text;
        }
    }
    if (value == nullptr) {
        return std::nullopt;
    }
    // Takes what follows the last comma, or the whole value without one: "x, [y]" gives " [y]",
    // then "[y]" after trimming and "y" without the brackets.
    std::string last = value->substr(value->rfind(',') == std::string::npos ? 0 : value->rfind(',') + 1);
    last.erase(0, last.find_first_not_of(" \t"));
    // For a blank text both searches give npos: the first erase empties it, and npos + 1 is 0, so
    // this one does nothing. The empty text then fails to parse.
    last.erase(last.find_last_not_of(" \t") + 1);
    if (last.size() > 2 && last.front() == '[' && last.back() == ']') {
        last = last.substr(1, last.size() - 2);
    }
    std::error_code error;
    const auto address = asio::ip::make_address(last, error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

}  // namespace

std::unique_ptr<Transport> plainTransport(asio::ip::tcp::socket socket)
{
    return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<Transport> tlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context)
{
    return std::make_unique<TlsTransport>(std::move(socket), context);
}

// A trusted peer starts uncounted, since its requests are counted by forwarded source. For other
// peers the caller must already have counted the source and the connection: close() takes both
// counts back, and nothing here adds them.
HttpConnection::HttpConnection(HttpServer& server, IoSlot& slot, std::unique_ptr<Transport> transport,
    std::string source, bool trustedPeer, bool tls)
    : m_server(server),
      m_slot(slot),
      m_transport(std::move(transport)),
      m_peerSource(std::move(source)),
      m_countedSource(trustedPeer ? std::string() : m_peerSource),
      m_trustedPeer(trustedPeer),
      m_tls(tls)
{
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::start()
{
    // One deadline covers the handshake and the first head together. The connection must already
    // be owned by a shared_ptr, as the callbacks take shared_from_this().
    m_headDeadline = SteadyClock::now() + m_server.options().headTimeout;
    m_phase = Phase::Handshake;
    m_transport->handshake([self = shared_from_this()](const std::error_code& error) {
        // A deadline or a stop may have closed the connection while the handshake was pending.
        if (self->m_phase == Phase::Closed) {
            return;
        }
        if (error) {
            self->close();
            return;
        }
        self->m_phase = Phase::Head;
        self->readHead();
    });
}

void HttpConnection::readHead()
{
    // One read at a time: two would both resize m_in and share m_inFill.
    if (m_phase != Phase::Head || m_reading) {
        return;
    }
    // Bytes left from the previous read may already hold the next request. If they do,
    // onHeadBytes() changes the phase and no read is started here.
    if (!m_in.empty()) {
        onHeadBytes();
        if (m_phase != Phase::Head) {
            return;
        }
    }
    if (m_stopRequested && m_in.empty()) {
        close();
        return;
    }
    m_reading = true;
    auto self = shared_from_this();
    m_transport->read(
        [self] {
            // m_inFill marks where the real bytes end: with 100 held, m_in grows to 4196; if 60
            // arrive, the callback cuts it back to 160.
            self->m_inFill = self->m_in.size();
            self->m_in.resize(self->m_inFill + headReadPiece);
            return std::span<char>(self->m_in.data() + self->m_inFill, headReadPiece);
        },
        [self](const std::error_code& error, std::size_t count) {
            self->m_reading = false;
            // Still npos when the transport failed before asking for the buffer; m_in was not
            // grown then and must not be cut.
            if (self->m_inFill != std::string::npos) {
                self->m_in.resize(self->m_inFill + count);
                self->m_inFill = std::string::npos;
            }
            if (self->m_phase == Phase::Closed) {
                return;
            }
            if (error || count == 0) {
                self->close();
                return;
            }
            // The sizes are equal only if m_in was empty before this read.
            const bool firstBytes = self->m_in.size() == count;
            if (firstBytes && self->m_served > 0) {
                // A kept-alive connection starts its next request: the head deadline runs from here.
                self->m_headDeadline = SteadyClock::now() + self->m_server.options().headTimeout;
            }
            self->onHeadBytes();
            if (self->m_phase == Phase::Head) {
                self->readHead();
            }
        });
}

void HttpConnection::onHeadBytes()
{
    // Only new bytes are looked at until the head is complete: a client sending its head a byte at a time
    // must not make the service read it again and again.
    const HeadLimits& limits = m_server.options().headLimits;
    // Up to three bytes of the four-byte terminator may lie in the part already searched. With 100
    // bytes scanned, the search starts at 97, so a "\r\n\r" at the end is still matched by a
    // following "\n".
    const std::size_t from = m_headScanned > 3 ? m_headScanned - 3 : 0;
    // At maxBytes without a terminator the head is passed to the reader as well, rather than
    // waiting for more.
    if (m_in.find("\r\n\r\n", from) == std::string::npos && m_in.size() < limits.maxBytes) {
        // A line feed without its carriage return, or a NUL, can never become a valid head: the reader
        // refuses it at once.
        bool stray = false;
        for (std::size_t i = m_headScanned; i < m_in.size() && !stray; ++i) {
            // Looking one byte back also works across reads: a "\n" is accepted when its "\r" came
            // with the previous piece.
            stray = m_in[i] == '\0' || (m_in[i] == '\n' && (i == 0 || m_in[i - 1] != '\r'));
        }
        m_headScanned = m_in.size();
        if (!stray) {
            return;
        }
    }
    HeadResult result = readRequestHead(m_in, limits);
    if (result.state == HeadResult::State::Incomplete) {
        m_headScanned = m_in.size();
        return;
    }
    // The scan position belongs to this head only; the next one starts at the beginning of m_in.
    m_headScanned = 0;
    if (result.state == HeadResult::State::Refused) {
        refuseHead(result.status, result.message, result.code);
        return;
    }
    // What follows the head stays in m_in: the start of the body or the next pipelined request.
    m_in.erase(0, result.consumed);
    if (m_in.empty()) {
        // clear() would keep the capacity; the swap lets go of it while the request is served.
        std::string().swap(m_in);
    }
    RequestHead head = std::move(result.head);
    std::string source = m_peerSource;
    if (m_trustedPeer) {
        // A trusted peer that sends no such field is counted under its own source.
        if (head.field("x-forwarded-for") != nullptr) {
            const auto forwarded = forwardedAddress(head);
            if (!forwarded) {
                refuseHead(400, "X-Forwarded-For does not end in an address.", "INVALID_REQUEST");
                return;
            }
            source = sourceKeyOf(*forwarded);
        }
        // Behind a proxy one connection may carry requests of several clients: each request counts
        // against its own client while it is in flight.
        if (source != m_countedSource) {
            auto* impl = m_server.m_impl.get();
            if (!m_countedSource.empty()) {
                impl->sources.remove(m_countedSource);
                m_countedSource.clear();
            }
            if (!impl->sources.add(source, m_server.options().maxConnectionsPerSource)) {
                ++impl->refusedPerSource;
                refuseHead(503, "Too many connections from your address.", "TOO_MANY_CONNECTIONS");
                return;
            }
            // Set only after add() succeeded, because close() and writeDone() remove whatever is
            // named here.
            m_countedSource = source;
        }
    }
    // The exchange gets a weak reference, so a handler that holds on to it does not keep the
    // connection alive.
    m_exchange = std::make_shared<Exchange>(m_server, weak_from_this(), std::move(head), source, m_tls);
    // Work for the connection is posted to its own io context. The slot is held by plain pointer
    // and must outlive the exchanges that use this.
    m_exchange->m_dispatch
        = [slot = &m_slot](std::function<void()> work) { asio::post(slot->io, std::move(work)); };
    // Paired with requestEnded() in finishExchange(), which runs once for each exchange.
    m_server.requestStarted();
    m_phase = Phase::Service;
    m_bodyRemaining = m_exchange->head().contentLength.value_or(0);
    // Without a length, or with length 0, there is nothing to read: startBodyRead() then completes
    // at once with an empty text, and the connection can be kept alive.
    m_bodyConsumed = m_bodyRemaining == 0;
    m_closeAfter = !m_exchange->head().keepAlive;
    // Comes last: the listener may answer within this call, and then the phase and m_exchange have
    // already changed.
    m_server.m_listener.onRequest(m_exchange);
}

// Answers a head that never became a request. A substitute exchange takes it through the normal
// response path, so it is logged and counted like the others, but the listener does not see it.
void HttpConnection::refuseHead(int status, const std::string& message, const std::string& code)
{
    RequestHead head;
    head.method = "?";
    head.target = "?";
    m_exchange = std::make_shared<Exchange>(m_server, weak_from_this(), std::move(head), m_peerSource, m_tls);
    m_exchange->m_dispatch
        = [slot = &m_slot](std::function<void()> work) { asio::post(slot->io, std::move(work)); };
    m_server.requestStarted();
    m_phase = Phase::Service;
    // Where the next request would begin is unknown after a bad head, so the body counts as unread
    // and the rest of the input is dropped.
    m_bodyConsumed = false;
    m_in.clear();
    HttpResponse response;
    response.status = status;
    response.body = errorBody(message, code).dump();
    response.close = true;
    m_exchange->m_answered = true;
    sendResponse(m_exchange, std::move(response));
}

// Starts a period in which a minimum number of bytes must move; checkDeadline() judges it once
// bodyTimeout has passed.
void HttpConnection::beginWindow(std::uint64_t remaining)
{
    const auto& options = m_server.options();
    m_window.start = SteadyClock::now();
    m_window.moved = 0;
    const auto milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(options.bodyTimeout).count()));
    // The rate is per second: 1000 over a timeout of 10000 ms asks for 10000 bytes. If only 3000
    // remain, the target is 3000, so the end of a transfer is not judged by bytes that do not
    // exist.
    m_window.target = std::min(remaining, std::max<std::uint64_t>(1, options.minRate * milliseconds / 1000));
    m_window.paused = false;
}

void HttpConnection::checkDeadline(SteadyClock::time_point now)
{
    const auto& options = m_server.options();
    switch (m_phase) {
    case Phase::Handshake:
    case Phase::Head:
        if (m_served > 0 && m_in.empty()) {
            if (now - m_idleSince > options.keepAliveTimeout) {
                close();
            }
        } else if (now > m_headDeadline) {
            // Later bytes do not move the head deadline, so a head that trickles in is still cut.
            close();
        }
        return;
    case Phase::Body:
    case Phase::Writing:
        // The sink has no room, so the client is not to blame: the window keeps restarting until
        // the sink resumes.
        if (m_window.paused) {
            m_window.start = now;
            m_window.moved = 0;
            return;
        }
        if (now - m_window.start >= options.bodyTimeout) {
            // Judged on the whole window, not on single pauses: with a target of 10000, moving
            // 9999 bytes ends the connection and 10000 opens the next window.
            if (m_window.moved < m_window.target) {
                cut("too slow");
                return;
            }
            // When writing, what is left is the unsent part of head and body plus the unsent
            // stream: head 200 fully sent and 400 of 1000 stream bytes sent leaves 600.
            beginWindow(m_phase == Phase::Body
                    ? m_bodyRemaining
                    : (m_outHead.size() + m_outBody.size() - m_outOffset) + (m_streamLength - m_streamSent));
        }
        return;
    case Phase::Lingering:
        if (now > m_lingerUntil) {
            close();
        }
        return;
    // No limit runs here: the connection is waiting for the service, not for the client.
    case Phase::Service:
    case Phase::Handler:
    case Phase::Closed:
        return;
    }
}

// Closes at once where no exchange is running. Otherwise the answer still goes out, and
// m_stopRequested makes sendResponse() and writeDone() end the connection after it.
void HttpConnection::beginStop()
{
    m_stopRequested = true;
    if ((m_phase == Phase::Head || m_phase == Phase::Handshake) && !m_exchange) {
        close();
    }
}

void HttpConnection::cut(const char* why)
{
    if (m_phase == Phase::Closed) {
        return;
    }
    if (m_exchange) {
        // Done before close(), which would otherwise log the exchange with the plain note
        // "closed".
        finishExchange(m_status != 0 ? m_status : 408, why);
    }
    close();
}

void HttpConnection::sendContinue(std::function<void()> then)
{
    m_outHead = "HTTP/1.1 100 Continue\r\n\r\n";
    auto self = shared_from_this();
    // The function holds itself through this pointer so it can go on after a short write. Each way
    // out sets it to null; otherwise the cycle would keep the connection in memory.
    auto writeRest = std::make_shared<std::function<void()>>();
    *writeRest = [self, then, writeRest] {
        self->m_transport->writeSome(std::span<const char>(self->m_outHead), {},
            [self, then, writeRest](const std::error_code& error, std::size_t count) {
                if (self->m_phase == Phase::Closed) {
                    *writeRest = nullptr;
                    return;
                }
                if (error) {
                    *writeRest = nullptr;
                    self->cut("closed by the client");
                    return;
                }
                // The line has 25 bytes: if 10 are written, the remaining 15 are sent by the next
                // round.
                self->m_outHead.erase(0, count);
                if (!self->m_outHead.empty()) {
                    (*writeRest)();
                    return;
                }
                *writeRest = nullptr;
                then();
            });
    };
    (*writeRest)();
}

void HttpConnection::startBodyRead(
    const std::shared_ptr<Exchange>& exchange, std::function<void(std::string)> done)
{
    // A call for an exchange that has ended, or in another phase, is dropped without calling
    // `done`.
    if (exchange != m_exchange || m_phase != Phase::Service || m_bodyConsumed) {
        if (exchange == m_exchange && m_phase == Phase::Service && m_bodyConsumed) {
            m_phase = Phase::Handler;
            done(std::string());
        }
        return;
    }
    // The whole remaining length is reserved before any of it is taken. On refusal m_bodyConsumed
    // stays false, so the 503 also closes the connection and the unread body is not taken for a
    // new request.
    if (!m_server.memory().tryReserve(exchange->source(), m_bodyRemaining)) {
        HttpResponse busy;
        busy.status = 503;
        busy.body = errorBody("The service is busy. Try again in a moment.", "SERVICE_BUSY").dump();
        busy.headers.emplace_back("Retry-After", "2");
        exchange->m_answered = true;
        sendResponse(exchange, std::move(busy));
        return;
    }
    exchange->m_reserved += m_bodyRemaining;
    m_bodyDone = std::move(done);
    m_body.clear();
    // The whole length at once: the memory behind it is only taken as the bytes arrive, and no copy is made
    // while it grows.
    m_body.reserve(static_cast<std::size_t>(m_bodyRemaining));
    // Only this body's share is taken: with 700 bytes held and 500 expected, 200 stay in m_in for
    // the next request.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_in.size(), m_bodyRemaining));
    m_body.append(m_in, 0, take);
    m_in.erase(0, take);
    m_bodyRemaining -= take;
    // Set before going on, since continueBody() does nothing in other phases.
    m_phase = Phase::Body;
    beginWindow(m_bodyRemaining);
    // A client whose body has already arrived in full is not waiting for permission, so no interim
    // answer is sent.
    if (exchange->head().expectContinue && m_bodyRemaining > 0) {
        // A plain `this` is enough: the write callback in sendContinue() holds the connection
        // while `then` runs.
        sendContinue([this] { continueBody(); });
        return;
    }
    continueBody();
}

void HttpConnection::continueBody()
{
    if (m_phase != Phase::Body) {
        return;
    }
    if (m_bodyRemaining == 0) {
        bodyArrived();
        return;
    }
    auto self = shared_from_this();
    m_transport->read(
        [self] {
            std::string& body = self->m_body;
            self->m_bodyFill = body.size();
            // The room grows with the body: if reads fill it, 64 KiB, 64 KiB, 128 KiB, 256 KiB.
            // The cap at m_bodyRemaining keeps the string within its reserved length and leaves
            // bytes of a following request unread.
            const std::size_t grow = static_cast<std::size_t>(
                std::min<std::uint64_t>(self->m_bodyRemaining, std::max(body.size(), bodyReadPiece)));
            body.resize(body.size() + grow);
            return std::span<char>(body.data() + self->m_bodyFill, grow);
        },
        [self](const std::error_code& error, std::size_t count) {
            if (self->m_phase == Phase::Closed) {
                return;
            }
            // Drops the room that was not filled; m_bodyFill is where this read began.
            self->m_body.resize(self->m_bodyFill + count);
            if (error || count == 0) {
                self->cut("closed by the client");
                return;
            }
            self->m_bodyRemaining -= count;
            self->m_window.moved += count;
            self->continueBody();
        });
}

void HttpConnection::bodyArrived()
{
    // From here on the input is at a request boundary, which is what lets sendResponse() keep the
    // connection open.
    m_bodyConsumed = true;
    if (m_sink) {
        m_sink.reset();
        m_phase = Phase::Handler;
        // Moved out before the call: `done` may send the response, and sendResponse() clears
        // m_streamDone, which would destroy the function while it runs.
        auto done = std::move(m_streamDone);
        done(true);
        return;
    }
    m_phase = Phase::Handler;
    auto done = std::move(m_bodyDone);
    std::string body;
    // The swap hands over the buffer without a copy and leaves m_body empty for the next request.
    body.swap(m_body);
    done(std::move(body));
}

// Passes the body to the sink piece by piece, without reserving memory for its length. `done` gets
// true when all of it has arrived and false when the sink refuses a piece; a request without a
// body gives true at once.
void HttpConnection::startBodyStream(
    const std::shared_ptr<Exchange>& exchange, std::shared_ptr<BodySink> sink, std::function<void(bool)> done)
{
    if (exchange != m_exchange || m_phase != Phase::Service) {
        return;
    }
    m_sink = std::move(sink);
    m_streamDone = std::move(done);
    m_phase = Phase::Body;
    beginWindow(m_bodyRemaining);
    // Unlike in startBodyRead(), the held bytes have not been subtracted yet, so they are compared
    // here: 500 expected and 500 in m_in needs no interim answer.
    if (exchange->head().expectContinue && m_bodyRemaining > m_in.size()) {
        sendContinue([this] { continueStream(); });
        return;
    }
    continueStream();
}

void HttpConnection::continueStream()
{
    if (m_phase != Phase::Body) {
        return;
    }
    auto self = shared_from_this();
    // The sink calls this when it has room again. It only posts to the connection's io context,
    // and the weak reference keeps a stored copy from prolonging the connection's life.
    const auto resume = [weak = weak_from_this(), slot = &m_slot] {
        asio::post(slot->io, [weak] {
            const auto alive = weak.lock();
            if (!alive || alive->m_phase != Phase::Body) {
                return;
            }
            alive->m_window.paused = false;
            // Counting starts afresh, so the time spent waiting for the sink is not held against
            // the client.
            alive->m_window.start = SteadyClock::now();
            alive->m_window.moved = 0;
            alive->continueStream();
        });
    };
    // Bytes that came with the head go first.
    while (!m_in.empty() && m_bodyRemaining > 0) {
        const std::span<char> room = m_sink->room(resume);
        if (room.empty()) {
            // Returning without a read is the back-pressure: further bytes wait in the transport
            // until `resume` is called.
            m_window.paused = true;
            return;
        }
        const std::size_t take
            = std::min({room.size(), m_in.size(), static_cast<std::size_t>(m_bodyRemaining)});
        std::copy_n(m_in.data(), take, room.data());
        m_in.erase(0, take);
        m_bodyRemaining -= take;
        if (!m_sink->received(take)) {
            m_sink.reset();
            // m_bodyConsumed stays false here, so the answer that follows also ends the
            // connection.
            m_phase = Phase::Handler;
            auto done = std::move(m_streamDone);
            done(false);
            return;
        }
    }
    if (m_bodyRemaining == 0) {
        bodyArrived();
        return;
    }
    const std::span<char> room = m_sink->room(resume);
    if (room.empty()) {
        m_window.paused = true;
        return;
    }
    // Never more than the body has left, or the start of a following request would end up in the
    // sink.
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), m_bodyRemaining));
    // The room is taken before the read begins, so the sink has to keep it valid until the bytes
    // have arrived.
    m_transport->read([room, size] { return room.first(size); },
        [self](const std::error_code& error, std::size_t count) {
            if (self->m_phase == Phase::Closed) {
                return;
            }
            if (error || count == 0) {
                self->cut("closed by the client");
                return;
            }
            self->m_bodyRemaining -= count;
            self->m_window.moved += count;
            if (!self->m_sink->received(count)) {
                self->m_sink.reset();
                self->m_phase = Phase::Handler;
                auto done = std::move(self->m_streamDone);
                done(false);
                return;
            }
            self->continueStream();
        });
}

void HttpConnection::sendResponse(const std::shared_ptr<Exchange>& exchange, HttpResponse response)
{
    // One answer per exchange: a late or second one finds another exchange or the phase Writing
    // and is dropped.
    if (exchange != m_exchange || m_phase == Phase::Closed || m_phase == Phase::Writing) {
        return;
    }
    // Unread body bytes would be parsed as the next request, so an answer given before the body
    // was read closes the connection.
    if (!m_bodyConsumed || response.close || m_stopRequested) {
        m_closeAfter = true;
    }
    // A body still arriving is not read on: the answer goes out and the connection ends.
    m_sink.reset();
    m_bodyDone = nullptr;
    m_streamDone = nullptr;
    m_status = response.status;
    const bool head = exchange->head().method == "HEAD";
    // Taken before the body is dropped for HEAD, so Content-Length still tells what a GET would
    // return.
    const std::uint64_t length = response.stream ? response.streamLength : response.body.size();
    std::string text
        = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.empty()) {
        text += "Content-Type: " + response.contentType + "\r\n";
    }
    text += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        text += name + ": " + value + "\r\n";
    }
    if (m_closeAfter) {
        text += "Connection: close\r\n";
    }
    text += "\r\n";
    m_outHead = std::move(text);
    m_outBody = head ? std::string() : std::move(response.body);
    m_outOffset = 0;
    m_stream = head ? nullptr : std::move(response.stream);
    m_streamLength = m_stream ? response.streamLength : 0;
    m_streamOffset = 0;
    m_streamSent = 0;
    m_streamFill = 0;
    if (m_stream) {
        // No larger than the stream itself: one of 10 KiB gets a buffer of 10 KiB.
        m_streamBuffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(streamPiece, m_streamLength)));
    }
    m_phase = Phase::Writing;
    beginWindow(m_outHead.size() + m_outBody.size() + m_streamLength);
    writeMore();
}

void HttpConnection::writeMore()
{
    if (m_phase != Phase::Writing) {
        return;
    }
    std::span<const char> first;
    std::span<const char> second;
    // m_outOffset counts through head and body as one sequence. With a head of 200 and a body of
    // 1000, offset 150 sends the last 50 head bytes and the body, and offset 700 goes on at body
    // byte 500.
    if (m_outOffset < m_outHead.size()) {
        first = std::span<const char>(m_outHead).subspan(m_outOffset);
        second = m_outBody;
    } else if (m_outOffset < m_outHead.size() + m_outBody.size()) {
        first = std::span<const char>(m_outBody).subspan(m_outOffset - m_outHead.size());
    } else if (m_stream && m_streamSent < m_streamLength) {
        // The buffer is refilled only when all of it has been sent; a short write must find its
        // remaining bytes still there.
        if (m_streamSent == m_streamOffset) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(m_streamBuffer.size(), m_streamLength - m_streamOffset));
            const long long count = m_stream(m_streamOffset, m_streamBuffer.data(), want);
            // Content-Length has already been promised, so a stream that ends early or fails
            // cannot become an error response; only ending the connection tells the client.
            if (count <= 0) {
                cut("the file could not be read");
                return;
            }
            m_streamOffset += static_cast<std::uint64_t>(count);
            m_streamFill = static_cast<std::size_t>(count);
        }
        // What is read but not yet sent lies at the end of the filled part: with 262144 filled and
        // 100000 of them sent, 162144 are pending from position 100000.
        const std::size_t pending = static_cast<std::size_t>(m_streamOffset - m_streamSent);
        first = std::span<const char>(m_streamBuffer.data() + (m_streamFill - pending), pending);
    } else {
        writeDone();
        return;
    }
    auto self = shared_from_this();
    m_transport->writeSome(first, second, [self](const std::error_code& error, std::size_t count) {
        if (self->m_phase == Phase::Closed) {
            return;
        }
        if (error) {
            self->cut("closed by the client");
            return;
        }
        self->m_window.moved += count;
        const std::size_t inMemory = self->m_outHead.size() + self->m_outBody.size();
        // A write carries either memory bytes or stream bytes. With 200 in memory and offset 200,
        // nothing is left there, so the whole count goes to m_streamSent.
        const std::size_t fromMemory = std::min(count, inMemory - std::min(inMemory, self->m_outOffset));
        self->m_outOffset += fromMemory;
        self->m_streamSent += count - fromMemory;
        self->writeMore();
    });
}

void HttpConnection::writeDone()
{
    // Before any closing, so the request is logged with its status and without a cut note.
    finishExchange(m_status, nullptr);
    // Swapped rather than cleared, so a kept-alive connection does not hold on to the memory of
    // its last response.
    std::string().swap(m_outHead);
    std::string().swap(m_outBody);
    m_stream = nullptr;
    std::vector<char>().swap(m_streamBuffer);
    if (m_closeAfter || m_stopRequested) {
        closeGracefully();
        return;
    }
    ++m_served;
    m_idleSince = SteadyClock::now();
    m_headDeadline = m_idleSince + m_server.options().headTimeout;
    m_phase = Phase::Head;
    if (m_trustedPeer && !m_countedSource.empty()) {
        // Between requests a trusted peer's connection counts against no client; the next head
        // decides whom it counts for.
        m_server.m_impl->sources.remove(m_countedSource);
        m_countedSource.clear();
    }
    // Pipelined bytes are read on the next turn of the loop, so a client cannot keep this one busy.
    asio::post(m_slot.io, [self = shared_from_this()] { self->readHead(); });
}

// Ends the sending side first and reads off what the client still sends. Closing with unread input
// can make TCP reset the connection, and the client could lose an answer it has not read yet.
void HttpConnection::closeGracefully()
{
    constexpr auto lingerTime = std::chrono::seconds(2);
    constexpr std::size_t lingerBytes = 1024 * 1024;
    if (m_phase == Phase::Closed) {
        return;
    }
    // Set up on the first call only; the read callback calls again for each piece, and that must
    // not extend the time or clear the count.
    if (m_phase != Phase::Lingering) {
        m_phase = Phase::Lingering;
        m_lingerUntil = SteadyClock::now() + lingerTime;
        m_lingered = 0;
        m_transport->shutdownSend();
        std::string().swap(m_in);
        // A fixed discard buffer: each read overwrites it from the start.
        m_in.resize(headReadPiece);
    }
    // 1 MiB is 256 full pieces of 4096, which just reaches the limit; a 257th is still read and
    // then ends it. checkDeadline() enforces the two seconds.
    if (m_lingered > lingerBytes) {
        close();
        return;
    }
    auto self = shared_from_this();
    m_transport->read([self] { return std::span<char>(self->m_in.data(), self->m_in.size()); },
        [self](const std::error_code& error, std::size_t count) {
            if (self->m_phase != Phase::Lingering) {
                return;
            }
            if (error || count == 0) {
                self->close();
                return;
            }
            self->m_lingered += count;
            self->closeGracefully();
        });
}

void HttpConnection::finishExchange(int status, const char* note)
{
    // Calling this again is harmless, as the exchange is reset below: one log line and one
    // requestEnded() for each.
    if (!m_exchange) {
        return;
    }
    const RequestHead& head = m_exchange->head();
    const auto milliseconds
        = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - m_exchange->started())
              .count();
    std::string line = head.method + " " + loggablePath(head.path()) + " " + std::to_string(status) + " "
        + std::to_string(milliseconds) + " ms";
    if (note != nullptr) {
        line += std::string(" (cut: ") + note + ")";
    }
    logLine(line);
    // A note means the response was not completed; the flag leaves that on the exchange for
    // whoever still holds it.
    m_exchange->m_abandoned = note != nullptr;
    // `head` refers into the exchange, so the log line has to be finished by now. Afterwards
    // sendResponse() no longer recognises the exchange and drops a late answer.
    m_exchange.reset();
    m_server.requestEnded();
}

void HttpConnection::close()
{
    // Keeps the counts below right: several paths may call this, but they are given back once.
    if (m_phase == Phase::Closed) {
        return;
    }
    if (m_exchange) {
        finishExchange(m_status != 0 ? m_status : 408, "closed");
    }
    // Set before the transport closes, so callbacks of pending operations see it and return
    // without touching the connection further.
    m_phase = Phase::Closed;
    m_transport->close();
    m_sink.reset();
    // The callbacks may hold objects of the request; dropping them releases those now, not when
    // the connection is destroyed.
    m_bodyDone = nullptr;
    m_streamDone = nullptr;
    auto* impl = m_server.m_impl.get();
    if (!m_countedSource.empty()) {
        impl->sources.remove(m_countedSource);
        m_countedSource.clear();
    }
    --impl->connections;
    // The last strong reference may be this list's: erase it after the current handler returns.
    asio::post(m_slot.io, [self = shared_from_this()] { self->m_slot.connections.erase(self->position); });
}

}  // namespace corvan::service
