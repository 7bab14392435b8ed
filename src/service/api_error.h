#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace corvan::service {

using Json = nlohmann::ordered_json;

// A refusal answered to the client as {"error": message, "code": code, ...extra} with an HTTP status.
// Thrown anywhere inside a request; the route wrapper turns it into the answer (and the open transaction,
// if any, rolls back, so a refused request applies nothing).
class ApiError : public std::exception {
public:
    ApiError(int status, std::string message, std::string code, Json extra = Json::object())
        : m_status(status),
          m_message(std::move(message)),
          m_code(std::move(code)),
          m_extra(std::move(extra))
    {
    }

    const char* what() const noexcept override { return m_message.c_str(); }
    int status() const { return m_status; }
    const std::string& code() const { return m_code; }
    Json body() const;

private:
    int m_status;
    std::string m_message;
    std::string m_code;
    Json m_extra;
};

// 400 with the code "INVALID_REQUEST": a body member that is missing, of the wrong type or out of range.
ApiError invalidRequest(std::string message);
ApiError vaultNotFound();

Json errorBody(const std::string& message, const std::string& code);

}  // namespace corvan::service
