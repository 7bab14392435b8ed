#pragma once

#include "http_server.h"
#include "web_pages.h"

#include <cstdint>

namespace corvan::service {

class Api;
class WorkerPool;

// The routes: which handler answers a request, how large its body may be, and what is checked before the
// body is read (the framing, the size, and for the sync exchange and uploads who is asking). Runs on the
// I/O threads and hands every handler to the worker pool; refusals are JSON.
class HttpService final : public RequestListener {
public:
    HttpService(
        Api& api, WorkerPool& workers, HttpServer*& server, WebPages pages, std::int64_t maxUploadBytes);

    void onRequest(const std::shared_ptr<Exchange>& exchange) override;

private:
    Api& m_api;
    WorkerPool& m_workers;
    HttpServer*& m_server;
    WebPages m_pages;
    std::int64_t m_maxUploadBytes;
};

}  // namespace corvan::service
