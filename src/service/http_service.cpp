/*
 * Routes request heads by method and path through a static table, refuses what is malformed,
 * unknown or too large before a body is read, then branches on the route's kind. onRequest runs on
 * an I/O thread, so calls into Api are posted to the worker pool, while health and page answers
 * are given at once. One shared ApiRequest travels through the callbacks, which alternate between
 * the connection's thread (body arrival) and the workers. Each worker step has its own guarded
 * call, because an exception in a later callback is out of reach of the earlier step's try block.
 */
#include "http_service.h"

#include "api.h"
#include "json_input.h"
#include "log.h"
#include "worker_pool.h"

#include <string_view>

namespace corvan::service {

namespace {

enum class Kind {
    Json,  // the body (small, bounded per route) is read, then the handler runs
    AuthenticatedJson,  // the bearer token is checked before the body is read
    Upload,  // checked before the body, which then streams into a blob
    Page,  // a built-in or configured web page
    Health,
};

// The two JSON kinds set `handler` and Page sets `page`; Health and Upload leave both null, since
// onRequest serves them without looking at either.
struct Route {
    const char* method;
    std::vector<std::string_view> pattern;  // literal segments; "*" takes one, "**" the rest (one at least)
    Kind kind;
    // Compared with Content-Length for every kind but Upload, which is bounded by m_maxUploadBytes
    // instead; the 0 in the PUT row therefore does not forbid a body.
    std::size_t bodyLimit;
    void (Api::*handler)(ApiRequest&, HttpResponse&) = nullptr;
    const std::string WebPages::*page = nullptr;
};

// With this limit a Content-Length of 1 is answered 413, while 0 or no length passes.
constexpr std::size_t noBody = 0;
// Requests with bodies this large are followed by giving memory back.
constexpr std::uint64_t largeBody = 1024 * 1024;
const std::size_t smallBody = JsonLimits::small().maxBytes;
const std::size_t vaultBody = JsonLimits::vault().maxBytes;
const std::size_t syncBody = JsonLimits::sync().maxBytes;

const std::vector<Route>& routes()
{
    // Built on the first call, which C++ makes safe across threads, and constant afterwards: I/O
    // threads share it without a lock, and the pointers match() returns stay valid.
    static const std::vector<Route> table {
        {"POST", {"v1", "auth", "email", "request"}, Kind::Json, smallBody, &Api::requestCode},
        {"POST", {"v1", "auth", "email", "verify"}, Kind::Json, smallBody, &Api::verifyCode},
        {"POST", {"v1", "auth", "refresh"}, Kind::Json, smallBody, &Api::refresh},
        {"POST", {"v1", "auth", "logout"}, Kind::Json, smallBody, &Api::logout},
        {"GET", {"v1", "vaults"}, Kind::Json, noBody, &Api::listVaults},
        {"POST", {"v1", "vaults"}, Kind::Json, vaultBody, &Api::createVault},
        {"DELETE", {"v1", "vaults", "*"}, Kind::Json, noBody, &Api::deleteVault},
        {"GET", {"v1", "vaults", "*", "tracks", "*", "download-url"}, Kind::Json, noBody,
            &Api::trackDownloadUrl},
        {"POST", {"v1", "vaults", "*", "sync"}, Kind::AuthenticatedJson, syncBody, &Api::sync},
        {"GET", {"v1", "vaults", "*", "changes"}, Kind::Json, noBody, &Api::changes},
        {"GET", {"v1", "crypto", "context"}, Kind::Json, noBody, &Api::cryptoContext},
        {"GET", {"v1", "info"}, Kind::Json, noBody, &Api::info},
        {"POST", {"v1", "app", "events"}, Kind::Json, smallBody, &Api::appEvent},
        {"GET", {"v1", "health"}, Kind::Health, noBody},
        {"GET", {"v1", "blobs", "**"}, Kind::Json, noBody, &Api::getBlob},
        {"PUT", {"v1", "blobs", "**"}, Kind::Upload, 0},
        {"GET", {""}, Kind::Page, noBody, nullptr, &WebPages::home},
        {"GET", {"consent.html"}, Kind::Page, noBody, nullptr, &WebPages::consent},
        {"GET", {"privacy.html"}, Kind::Page, noBody, nullptr, &WebPages::privacy},
    };
    return table;
}

// The route and the parts of the path it leaves open.
const Route* match(
    const std::string& method, const std::vector<std::string>& segments, std::vector<std::string>& open)
{
    // HEAD finds the GET routes. The conditional yields a temporary string, which this reference
    // keeps alive for the whole function.
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    for (const Route& route : routes()) {
        if (wanted != route.method) {
            continue;
        }
        // A route that failed may have left parts behind: GET v1/vaults/7/changes first tries the
        // download-url route, which stores "7" before failing at "tracks". Without the reset the
        // changes route would end with "7" twice.
        open.clear();
        bool matches = true;
        std::size_t i = 0;
        for (; i < route.pattern.size() && matches; ++i) {
            const std::string_view part = route.pattern[i];
            if (part == "**") {
                if (i >= segments.size()) {
                    matches = false;
                    break;
                }
                std::string rest;
                for (std::size_t j = i; j < segments.size(); ++j) {
                    // The rest becomes one open part: v1/blobs/a/b gives "a/b".
                    rest += (j > i ? "/" : "") + segments[j];
                }
                open.push_back(std::move(rest));
                // Marks all segments as taken, so that the length test after the loop accepts the
                // route.
                i = segments.size();
                break;
            }
            if (i >= segments.size()) {
                matches = false;
            } else if (part == "*") {
                open.push_back(segments[i]);
            } else if (part != segments[i]) {
                matches = false;
            }
        }
        // The length test rejects paths longer than the pattern: v1/info/x leaves the loop with i
        // = 2 against 3 segments.
        if (matches && i == segments.size()) {
            return &route;
        }
    }
    // A known path with another method also ends here, so the caller answers it 404.
    return nullptr;
}

HttpResponse jsonAnswer(int status, const Json& body)
{
    HttpResponse response;
    sendJson(response, status, body);
    return response;
}

HttpResponse refusal(const ApiError& error)
{
    HttpResponse response = jsonAnswer(error.status(), error.body());
    // Waits the body names are said the standard way too.
    const Json body = error.body();
    // Only an integer is copied: a body with retry_after_seconds 2 gains the header "Retry-After:
    // 2".
    if (const auto wait = body.find("retry_after_seconds"); wait != body.end() && wait->is_number_integer()) {
        response.headers.emplace_back("Retry-After", std::to_string(wait->get<std::int64_t>()));
    }
    return response;
}

// Runs a handler step and answers its refusal (ApiError) or failure as JSON. `work` answers through the
// response it is given unless it returns false (it went on asynchronously).
void guarded(const std::shared_ptr<Exchange>& exchange, const std::function<bool(HttpResponse&)>& work)
{
    HttpResponse response;
    try {
        if (!work(response)) {
            return;
        }
    } catch (const ApiError& error) {
        // Replaces the response as a whole, so nothing the step had already filled in is sent
        // along with the refusal.
        response = refusal(error);
    } catch (const std::exception& error) {
        // The exception's text goes to the log only; the client gets a fixed message.
        logLine(std::string("Request failed: ") + error.what());
        response = jsonAnswer(500, errorBody("Internal error.", "INTERNAL_ERROR"));
    }
    exchange->respond(std::move(response));
}

bool carriesBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// HttpServer needs its listener at construction, so this object can exist before the server does.
// Keeping a reference to the caller's pointer shows a value set later, and means that the pointer,
// `api` and `workers` must outlive this object.
HttpService::HttpService(
    Api& api, WorkerPool& workers, HttpServer*& server, WebPages pages, std::int64_t maxUploadBytes)
    : m_api(api),
      m_workers(workers),
      m_server(server),
      m_pages(std::move(pages)),
      m_maxUploadBytes(maxUploadBytes)
{
}

void HttpService::onRequest(const std::shared_ptr<Exchange>& exchange)
{
    const RequestHead& head = exchange->head();
    const auto refuse = [&exchange](int status, const char* message, const char* code) {
        exchange->respond(jsonAnswer(status, errorBody(message, code)));
    };
    const auto segments = pathSegments(head.path());
    if (!segments) {
        refuse(400, "The request path is not well-formed.", "INVALID_REQUEST");
        return;
    }
    // Shared because the callbacks below outlive this call; it also keeps the exchange alive until
    // the last of them is gone.
    auto request = std::make_shared<ApiRequest>();
    request->exchange = exchange;
    std::vector<std::string> open;
    const Route* route = match(head.method, *segments, open);
    if (route == nullptr) {
        refuse(404, "Not found.", "NOT_FOUND");
        return;
    }
    // Checked before a byte of the body is read: its framing and its size.
    if (carriesBody(head.method) && !head.contentLength) {
        // An empty POST must still send Content-Length: 0.
        refuse(411, "Content-Length is required.", "LENGTH_REQUIRED");
        return;
    }
    const std::uint64_t length = head.contentLength.value_or(0);
    if (route->kind == Kind::Upload) {
        // A limit of zero or less turns this check off, and testing that first keeps a negative
        // value out of the unsigned cast. Declared lengths get 65536 bytes of slack: with a limit
        // of 1000000, 1065536 passes and 1065537 is refused.
        if (m_maxUploadBytes > 0 && length > static_cast<std::uint64_t>(m_maxUploadBytes) + 64 * 1024) {
            Json body = errorBody("Upload is larger than the service accepts.", "PAYLOAD_TOO_LARGE");
            body["max_size_bytes"] = m_maxUploadBytes;
            exchange->respond(jsonAnswer(413, body));
            return;
        }
    } else if (length > route->bodyLimit) {
        refuse(413, "Request body is too large.", "PAYLOAD_TOO_LARGE");
        return;
    }
    // Index 0 holds the whole path and open parts start at 1, so v1/vaults/7/changes has "7" at
    // matches[1].
    request->matches.push_back(std::string(head.path()));
    for (std::string& part : open) {
        request->matches.push_back(std::move(part));
    }

    switch (route->kind) {
    case Kind::Health: {
        Json body = Json::object();
        body["ok"] = true;
        exchange->respond(jsonAnswer(200, body));
        return;
    }
    case Kind::Page: {
        HttpResponse response;
        response.contentType = "text/html; charset=utf-8";
        response.body = m_pages.*(route->page);
        exchange->respond(std::move(response));
        return;
    }
    case Kind::Json: {
        const auto handler = route->handler;
        // Runs on the connection's thread, so it only stores the body and posts the handler.
        // Requests without a body take this way too.
        exchange->readBody([this, request, handler](std::string body) {
            request->body = std::move(body);
            m_workers.post([this, request, handler] {
                guarded(request->exchange, [&](HttpResponse& response) {
                    (m_api.*handler)(*request, response);
                    // Read after the handler returned: when set, guarded sends nothing and the
                    // handler has to respond through the exchange itself.
                    return !request->answersLater;
                });
            });
        });
        return;
    }
    case Kind::AuthenticatedJson: {
        const auto handler = route->handler;
        m_workers.post([this, request, handler] {
            guarded(request->exchange, [&](HttpResponse&) {
                // A refusal thrown here is answered with the body still unread, so the connection
                // ends after it.
                request->principal = m_api.authenticate(*request);
                request->exchange->readBody([this, request, handler](std::string body) {
                    request->body = std::move(body);
                    m_workers.post([this, request, handler] {
                        guarded(request->exchange, [&](HttpResponse& response) {
                            // Answers are held in memory too: while the budget is spent, new work waits.
                            if (m_server != nullptr && m_server->memory().exceeded()) {
                                // refusal() turns this field into a Retry-After header of 2 as
                                // well.
                                Json extra = Json::object();
                                extra["retry_after_seconds"] = 2;
                                throw ApiError(503, "The service is busy. Try again in a moment.",
                                    "SERVICE_BUSY", std::move(extra));
                            }
                            (m_api.*handler)(*request, response);
                            // answersLater is not consulted here: a handler of this kind must fill
                            // the response before it returns.
                            return true;
                        });
                        // Comes after the answer was handed over, and also when the handler
                        // refused; the declared length decides, from exactly 1048576 bytes up.
                        if (request->exchange->head().contentLength.value_or(0) >= largeBody) {
                            m_api.releaseMemory();
                        }
                    });
                });
                // The answer comes from the readBody callback, so the outer guarded must not send
                // its empty response.
                return false;
            });
        });
        return;
    }
    case Kind::Upload: {
        m_workers.post([this, request] {
            guarded(request->exchange, [&](HttpResponse&) {
                // May refuse by throwing before any of the body is read. The callbacks hold the
                // session, so it lasts through streaming and finishUpload.
                std::shared_ptr<UploadSession> session = m_api.beginUpload(*request);
                request->exchange->streamBody(m_api.sinkOf(session), [this, request, session](bool complete) {
                    // Not called when the connection is cut midway, so cleanup of a broken upload
                    // cannot depend on it. It runs on the connection's thread, hence finishUpload
                    // goes back to a worker.
                    if (!complete) {
                        logLine("Upload failed: the blob could not be written");
                        request->exchange->respond(
                            jsonAnswer(500, errorBody("The upload could not be stored.", "INTERNAL_ERROR")));
                        return;
                    }
                    m_workers.post([this, request, session] {
                        guarded(request->exchange, [&](HttpResponse& response) {
                            m_api.finishUpload(*request, *session, response);
                            return true;
                        });
                    });
                });
                return false;
            });
        });
        return;
    }
    }
}

}  // namespace corvan::service
