/*
 * Runs the listening socket and a fixed set of I/O slots, each with its own event loop, thread and
 * list of connections. The first slot accepts and deals new sockets out to the slots in turn; the
 * code here then touches a slot's list only on that slot's thread, by posting work to it. Exchange
 * passes its calls through m_dispatch to the connection, if that still exists. The order is bind,
 * start, stop: start uses the acceptor, and stopping waits for running slot threads.
 */
#include "http_server_impl.h"

#include "log.h"

#include <openssl/ssl.h>

#include <future>
#include <stdexcept>

namespace corvan::service {

namespace {

constexpr auto tickInterval = std::chrono::milliseconds(100);
constexpr auto refusalReportInterval = std::chrono::minutes(1);

std::vector<unsigned char> bytesOf(const asio::ip::address& address)
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto v6 = address.to_v6();
    // An IPv4 client on an IPv6 socket shows up as a mapped address. Cutting it to four bytes lets
    // it match ranges written in IPv4 form.
    if (v6.is_v4_mapped()) {
        const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = v6.to_bytes();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

std::optional<AddressRange> parseAddressRange(const std::string& text)
{
    const auto slash = text.find('/');
    std::error_code error;
    const auto address = asio::ip::make_address(text.substr(0, slash), error);
    if (error) {
        return std::nullopt;
    }
    AddressRange range {text, bytesOf(address), 0};
    const int width = static_cast<int>(range.prefix.size() * 8);
    // Without a slash the range is the one address, with all 32 or 128 bits compared.
    range.bits = width;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // At most three digits, so stoi cannot overflow, and no more bits than the address has:
        // inRanges relies on this to stay inside the prefix. "/0" is valid and matches each
        // address of the same family.
        if (bits.empty() || bits.size() > 3
            || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })
            || std::stoi(bits) > width) {
            return std::nullopt;
        }
        range.bits = std::stoi(bits);
    }
    return range;
}

std::string sourceKeyOf(const asio::ip::address& address)
{
    if (address.is_v4()) {
        return address.to_string();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    }
    // An IPv6 client commonly holds a whole /64, so the lower eight bytes are cleared and all its
    // addresses share one key.
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool inRanges(const asio::ip::address& address, const std::vector<AddressRange>& ranges)
{
    const auto bytes = bytesOf(address);
    for (const AddressRange& range : ranges) {
        if (range.prefix.size() != bytes.size()) {
            continue;
        }
        bool matches = true;
        for (int bit = 0; bit < range.bits && matches; ++bit) {
            // Bits are counted from the top of each byte. Bit 10 is in byte 1 with mask 0x80 >> 2
            // = 0x20, so a /12 range compares all of byte 0 and the upper half of byte 1.
            const auto mask = static_cast<unsigned char>(0x80 >> (bit % 8));
            matches = (bytes[static_cast<std::size_t>(bit / 8)] & mask)
                == (range.prefix[static_cast<std::size_t>(bit / 8)] & mask);
        }
        if (matches) {
            return true;
        }
    }
    return false;
}

bool SourceCounts::add(const std::string& source, std::size_t cap)
{
    const std::lock_guard lock(m_mutex);
    // operator[] makes an entry of 0 for a new source. With a cap of 0 it is refused at once, and
    // the entry is taken out again.
    std::size_t& count = m_counts[source];
    if (count >= cap) {
        if (count == 0) {
            m_counts.erase(source);
        }
        return false;
    }
    ++count;
    return true;
}

void SourceCounts::remove(const std::string& source)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_counts.find(source);
    // Drops the entry when its count reaches 0, so the map does not keep each source ever seen. A
    // source without an entry is ignored.
    if (found != m_counts.end() && --found->second == 0) {
        m_counts.erase(found);
    }
}

bool MemoryBudget::tryReserve(const std::string& source, std::uint64_t bytes)
{
    const std::lock_guard lock(m_mutex);
    std::uint64_t& mine = m_bySource[source];
    // Through this call one source gets at most a quarter. With a limit of 400, a source at 80
    // that asks for 30 would reach 110, over its 100, and is refused even if the rest is free.
    if (m_used + bytes > m_limit || mine + bytes > m_limit / 4) {
        if (mine == 0) {
            m_bySource.erase(source);
        }
        return false;
    }
    m_used += bytes;
    mine += bytes;
    return true;
}

void MemoryBudget::forceReserve(const std::string& source, std::uint64_t bytes)
{
    // No limit check: the bytes are only counted. The total can pass m_limit here, which makes
    // tryReserve fail until enough is released.
    const std::lock_guard lock(m_mutex);
    m_used += bytes;
    m_bySource[source] += bytes;
}

void MemoryBudget::release(const std::string& source, std::uint64_t bytes)
{
    if (bytes == 0) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    // Clamped, as the unsigned total would wrap to a huge value if more were released than is
    // held.
    m_used -= std::min(m_used, bytes);
    const auto found = m_bySource.find(source);
    if (found != m_bySource.end()) {
        found->second -= std::min(found->second, bytes);
        if (found->second == 0) {
            m_bySource.erase(found);
        }
    }
}

bool MemoryBudget::exceeded() const
{
    const std::lock_guard lock(m_mutex);
    return m_used >= m_limit;
}

Exchange::Exchange(HttpServer& server, std::weak_ptr<HttpConnection> connection, RequestHead head,
    std::string source, bool tls)
    : m_server(server),
      m_connection(std::move(connection)),
      m_head(std::move(head)),
      m_source(std::move(source)),
      m_tls(tls),
      m_started(SteadyClock::now())
{
}

Exchange::~Exchange()
{
    // Gives back what is still reserved for this exchange in one step, so the server must outlive
    // each exchange.
    m_server.memory().release(m_source, m_reserved.load());
}

void Exchange::readBody(std::function<void(std::string body)> done)
{
    // The shared pointer keeps the exchange alive until the work runs. If the connection is gone
    // by then, `done` is dropped without being called.
    m_dispatch([self = shared_from_this(), done = std::move(done)]() mutable {
        if (const auto connection = self->m_connection.lock()) {
            connection->startBodyRead(self, std::move(done));
        }
    });
}

void Exchange::streamBody(std::shared_ptr<BodySink> sink, std::function<void(bool complete)> done)
{
    m_dispatch([self = shared_from_this(), sink = std::move(sink), done = std::move(done)]() mutable {
        if (const auto connection = self->m_connection.lock()) {
            connection->startBodyStream(self, std::move(sink), std::move(done));
        }
    });
}

void Exchange::respond(HttpResponse response)
{
    // The first answer wins, whichever thread gives it; later ones are dropped and not counted in
    // the memory budget.
    if (m_answered.exchange(true)) {
        return;
    }
    m_server.memory().forceReserve(m_source, response.body.size());
    m_reserved += response.body.size();
    m_dispatch([self = shared_from_this(), response = std::move(response)]() mutable {
        if (const auto connection = self->m_connection.lock()) {
            connection->sendResponse(self, std::move(response));
        }
    });
}

HttpServer::HttpServer(HttpServerOptions options, RequestListener& listener)
    : m_options(std::move(options)),
      m_listener(listener),
      m_memory(m_options.requestMemory),
      m_impl(std::make_unique<Impl>())
{
    // At least one slot, as front() and the modulo in start need it.
    for (int i = 0; i < std::max(1, m_options.ioThreads); ++i) {
        m_impl->slots.push_back(std::make_unique<IoSlot>());
    }
    if (!m_options.tlsCert.empty()) {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2
            | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1
            | asio::ssl::context::single_dh_use);
        // Idle TLS connections give their read and write buffers back.
        SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        std::error_code error;
        context->use_certificate_chain_file(m_options.tlsCert, error);
        if (!error) {
            context->use_private_key_file(m_options.tlsKey, asio::ssl::context::pem, error);
        }
        // Also checks that the key belongs to the certificate. No thread runs yet, so throwing
        // here leaves none to join.
        if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
            throw std::runtime_error(
                "cannot load the TLS certificate " + m_options.tlsCert + " and key " + m_options.tlsKey);
        }
        m_impl->tls = std::move(context);
    }
}

HttpServer::~HttpServer()
{
    for (auto& slot : m_impl->slots) {
        slot->io.stop();
        if (slot->thread.joinable()) {
            slot->thread.join();
        }
    }
}

int HttpServer::bind()
{
    IoSlot& first = *m_impl->slots.front();
    std::error_code error;
    const auto address
        = asio::ip::make_address(m_options.host == "localhost" ? "127.0.0.1" : m_options.host, error);
    if (error) {
        throw std::runtime_error("not an IP address: " + m_options.host);
    }
    const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(m_options.port));
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(first.io);
    acceptor->open(endpoint.protocol(), error);
    if (!error) {
        acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
        acceptor->bind(endpoint, error);
    }
    if (!error) {
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error(error.message());
    }
    // Asked from the socket, since with port 0 the system picks a free one.
    const int port = acceptor->local_endpoint().port();
    m_impl->acceptor = std::move(acceptor);
    return port;
}

void HttpServer::start()
{
    Impl& impl = *m_impl;
    // The function holds a pointer to itself through its captures so that it can start the next
    // accept. Setting it to nullptr on stop breaks that circle and frees it.
    auto accept = std::make_shared<std::function<void()>>();
    auto retry = std::make_shared<asio::steady_timer>(impl.slots.front()->io);
    *accept = [this, &impl, accept, retry] {
        IoSlot& slot = *impl.slots[impl.nextSlot++ % impl.slots.size()];
        // The new socket belongs to the chosen slot's loop, but the handler runs on the
        // acceptor's, the first slot, so nextSlot needs no lock. Three slots are used in the order
        // 0, 1, 2, 0.
        impl.acceptor->async_accept(slot.io,
            [this, &impl, &slot, accept, retry](const std::error_code& error, asio::ip::tcp::socket socket) {
                // Comes before the error test: closing the acceptor ends the pending accept with
                // an error, which would otherwise be retried for ever.
                if (m_stopping || !impl.acceptor->is_open()) {
                    *accept = nullptr;
                    return;
                }
                if (error) {
                    // Out of descriptors or a connection gone before it was taken: try again shortly, without
                    // spinning.
                    retry->expires_after(std::chrono::milliseconds(50));
                    retry->async_wait([accept](const std::error_code& waited) {
                        if (!waited && *accept) {
                            (*accept)();
                        }
                    });
                    return;
                }
                std::error_code ignored;
                const auto peer = socket.remote_endpoint(ignored).address();
                const bool trusted = inRanges(peer, m_options.trustedProxies);
                const std::string source = sourceKeyOf(peer);
                // The total is tested first because sources.add takes a place: a connection
                // refused here must not use up one for its source. A trusted proxy skips only the
                // cap per source, as many clients may share its address.
                if (impl.connections.load() >= m_options.maxConnections) {
                    ++impl.refusedTotal;
                    socket.close(ignored);
                } else if (!trusted && !impl.sources.add(source, m_options.maxConnectionsPerSource)) {
                    ++impl.refusedPerSource;
                    socket.close(ignored);
                } else {
                    ++impl.connections;
                    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                    asio::post(slot.io, [this, &slot, socket = std::move(socket), source, trusted]() mutable {
                        std::unique_ptr<Transport> transport = m_impl->tls
                            ? tlsTransport(std::move(socket), *m_impl->tls)
                            : plainTransport(std::move(socket));
                        auto connection = std::make_shared<HttpConnection>(
                            *this, slot, std::move(transport), source, trusted, m_impl->tls != nullptr);
                        slot.connections.push_front(connection);
                        connection->position = slot.connections.begin();
                        // m_stopping is set before beginStop posts its walk over the list. A
                        // connection added before the walk is met by it, and one added later sees
                        // the flag here, so none is missed.
                        if (m_stopping) {
                            connection->beginStop();
                        }
                        connection->start();
                    });
                }
                (*accept)();
            });
    };
    asio::post(impl.slots.front()->io, [accept] { (*accept)(); });

    for (auto& owned : impl.slots) {
        IoSlot* slot = owned.get();
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [this, slot, tick, first = slot == impl.slots.front().get()] {
            slot->tick.expires_after(tickInterval);
            slot->tick.async_wait([this, slot, tick, first](const std::error_code& error) {
                if (error) {
                    *tick = nullptr;
                    return;
                }
                const auto now = SteadyClock::now();
                for (auto it = slot->connections.begin(); it != slot->connections.end();) {
                    // Copies the shared pointer and steps on first, so the loop holds even if the
                    // call takes the connection out of the list.
                    const auto connection = *it++;
                    connection->checkDeadline(now);
                }
                if (first && now - m_impl->lastReport >= refusalReportInterval) {
                    m_impl->lastReport = now;
                    // exchange reads and clears in one step, so a refusal counted meanwhile goes
                    // into the next report.
                    const std::size_t perSource = m_impl->refusedPerSource.exchange(0);
                    const std::size_t total = m_impl->refusedTotal.exchange(0);
                    if (perSource + total > 0) {
                        logLine("Refused connections in the last minute: " + std::to_string(perSource)
                            + " over the cap per address, " + std::to_string(total) + " over the total cap");
                    }
                }
                (*tick)();
            });
        };
        asio::post(slot->io, [tick] { (*tick)(); });
        slot->thread = std::thread([slot] {
            // An exception from a handler leaves run() without stopping the loop, so it is logged
            // and run() is entered again. A normal return ends the thread.
            for (;;) {
                try {
                    slot->io.run();
                    return;
                } catch (const std::exception& error) {
                    logLine(std::string("Connection failed: ") + error.what());
                }
            }
        });
    }
}

void HttpServer::onEverySlot(const std::function<void(IoSlot&)>& work)
{
    // Blocks until every slot has done the work, which is why `work` can be captured by reference.
    // Calling this from a slot's own thread, or with no slot threads running, would wait for ever.
    std::vector<std::future<void>> done;
    for (auto& owned : m_impl->slots) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        IoSlot* slot = owned.get();
        asio::post(slot->io, [slot, promise, &work] {
            work(*slot);
            promise->set_value();
        });
    }
    for (auto& future : done) {
        future.wait();
    }
}

void HttpServer::beginStop()
{
    // Only the first call does the work; a later one returns at once, without waiting for it.
    if (m_stopping.exchange(true)) {
        return;
    }
    onEverySlot([this](IoSlot& slot) {
        if (&slot == m_impl->slots.front().get() && m_impl->acceptor) {
            std::error_code ignored;
            m_impl->acceptor->close(ignored);
        }
        for (auto it = slot.connections.begin(); it != slot.connections.end();) {
            const auto connection = *it++;
            connection->beginStop();
        }
    });
}

std::size_t HttpServer::stop(SteadyClock::time_point deadline)
{
    beginStop();
    while (m_inFlight.load() > 0 && SteadyClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the cut, so it tells how many requests were still running when the wait ended,
    // 0 if all finished in time.
    const std::size_t cut = m_inFlight.load();
    onEverySlot([](IoSlot& slot) {
        for (auto it = slot.connections.begin(); it != slot.connections.end();) {
            const auto connection = *it++;
            connection->cut("stopping");
        }
    });
    for (auto& slot : m_impl->slots) {
        // Reached only after each slot has cut its connections, since onEverySlot waits; stopping
        // a loop earlier would leave that work undone and the wait without an end.
        slot->io.stop();
        if (slot->thread.joinable()) {
            slot->thread.join();
        }
    }
    return cut;
}

}  // namespace corvan::service
