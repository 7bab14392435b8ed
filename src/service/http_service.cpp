#include "http_service.h"

#include "api.h"
#include "json_input.h"
#include "log.h"

#include <chrono>
#include <functional>

namespace corvan::service {

namespace {

using Clock = std::chrono::steady_clock;

// Each request is handled on one pool thread from routing to the log line.
thread_local Clock::time_point requestStart {};

const std::string blobRoute = "/v1/blobs/";

bool isBlobUpload(const httplib::Request& request)
{
    return request.method == "PUT" && request.path.rfind(blobRoute, 0) == 0;
}

// Answers and then ends the connection. For refusals of requests whose body was not read: left on the
// connection, those bytes would be parsed as the next request. cpp-httplib 0.11 closes a kept-alive
// connection only when writing an answer fails, so the answer is written by a content provider that
// reports failure after its last byte.
void sendJsonAndClose(httplib::Response& response, int status, const Json& body)
{
    auto text = std::make_shared<std::string>(body.dump());
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content_provider(text->size(), "application/json",
        [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            sink.write(text->data() + offset, length);
            return false;
        });
}

// Runs a handler and answers its refusal (ApiError) or failure as JSON. An upload refused before its body
// was read also ends the connection.
void guarded(httplib::Response& response, bool bodyMayBeUnread, const std::function<void()>& handler)
{
    int status = 500;
    Json body;
    try {
        handler();
        return;
    } catch (const ApiError& error) {
        status = error.status();
        body = error.body();
    } catch (const std::exception& error) {
        logLine(std::string("Request failed: ") + error.what());
        body = errorBody("Internal error.", "INTERNAL_ERROR");
    }
    if (bodyMayBeUnread) {
        sendJsonAndClose(response, status, body);
    } else {
        sendJson(response, status, body);
    }
}

httplib::Server::Handler route(Api& api, void (Api::*handler)(const httplib::Request&, httplib::Response&))
{
    return [&api, handler](const httplib::Request& request, httplib::Response& response) {
        guarded(response, false, [&] { (api.*handler)(request, response); });
    };
}

// The path as logged: printable characters only and bounded, whatever a client sent.
std::string loggablePath(const std::string& path)
{
    std::string text = path.substr(0, 160);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            c = '?';
        }
    }
    return text;
}

// Before the body is read: refuse what would be read in vain or without bound.
httplib::Server::HandlerResponse checkBeforeBody(const httplib::Request& request, httplib::Response& response)
{
    requestStart = Clock::now();
    const auto refuse = [&response](int status, const char* message, const char* code) {
        sendJsonAndClose(response, status, errorBody(message, code));
        return httplib::Server::HandlerResponse::Handled;
    };
    if (request.has_header("Transfer-Encoding")) {
        return refuse(411, "Content-Length is required.", "LENGTH_REQUIRED");
    }
    const bool carriesBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!request.has_header("Content-Length")) {
        return carriesBody ? refuse(411, "Content-Length is required.", "LENGTH_REQUIRED")
                           : httplib::Server::HandlerResponse::Unhandled;
    }
    const std::string text = request.get_header_value("Content-Length");
    if (text.empty() || text.size() > 18
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(400, "Content-Length is not a number.", "INVALID_REQUEST");
    }
    if (!isBlobUpload(request) && std::stoull(text) > maxJsonBodyBytes) {
        return refuse(413, "Request body is too large.", "PAYLOAD_TOO_LARGE");
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

void installRoutes(httplib::Server& server, Api& api)
{
    server.Post("/v1/auth/email/request", route(api, &Api::requestCode));
    server.Post("/v1/auth/email/verify", route(api, &Api::verifyCode));
    server.Post("/v1/auth/refresh", route(api, &Api::refresh));
    server.Post("/v1/auth/logout", route(api, &Api::logout));
    server.Get("/v1/vaults", route(api, &Api::listVaults));
    server.Post("/v1/vaults", route(api, &Api::createVault));
    server.Delete("/v1/vaults/([^/]+)", route(api, &Api::deleteVault));
    server.Get("/v1/vaults/([^/]+)/tracks/([^/]+)/download-url", route(api, &Api::trackDownloadUrl));
    server.Post("/v1/vaults/([^/]+)/sync", route(api, &Api::sync));
    server.Get("/v1/crypto/context", route(api, &Api::cryptoContext));
    server.Get("/v1/info", route(api, &Api::info));
    server.Post("/v1/app/events", route(api, &Api::appEvent));
    server.Get("/v1/health", [](const httplib::Request&, httplib::Response& response) {
        Json body = Json::object();
        body["ok"] = true;
        sendJson(response, 200, body);
    });
    server.Get("/v1/blobs/(.*)", route(api, &Api::getBlob));
    server.Put("/v1/blobs/(.*)",
        [&api](const httplib::Request& request, httplib::Response& response,
            const httplib::ContentReader& reader) {
            guarded(response, true, [&] { api.putBlob(request, response, reader); });
        });

    server.set_pre_routing_handler(checkBeforeBody);
    // Answers the library gives by itself (no route, unreadable request, body over the limit) get a JSON
    // body like every other refusal.
    const httplib::Server::HandlerWithResponse jsonErrors
        = [](const httplib::Request&, httplib::Response& response) {
              // Answers of the service carry their Content-Type already.
              if (response.has_header("Content-Type")) {
                  return httplib::Server::HandlerResponse::Unhandled;
              }
              if (response.status == 404) {
                  sendJson(response, 404, errorBody("Not found.", "NOT_FOUND"));
              } else if (response.status == 413) {
                  sendJson(response, 413, errorBody("Request body is too large.", "PAYLOAD_TOO_LARGE"));
              } else {
                  sendJson(response, response.status,
                      errorBody("The request could not be read.", "INVALID_REQUEST"));
              }
              return httplib::Server::HandlerResponse::Handled;
          };
    server.set_error_handler(jsonErrors);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            sendJson(response, 500, errorBody("Internal error.", "INTERNAL_ERROR"));
        });
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        long long milliseconds = 0;
        if (requestStart != Clock::time_point {}) {
            milliseconds
                = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart).count();
        }
        requestStart = {};
        logLine(request.method + " " + loggablePath(request.path) + " " + std::to_string(response.status)
            + " " + std::to_string(milliseconds) + " ms");
    });
}

}  // namespace corvan::service
