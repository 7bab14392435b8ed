/*
 * Builds the JSON for refused requests: errorBody makes the common error-and-code object, and
 * ApiError::body lays the extra members over it.
 */
#include "api_error.h"

namespace corvan::service {

Json ApiError::body() const
{
    Json body = errorBody(m_message, m_code);
    // Members are assigned by name, so an extra called "code" would replace the standard one.
    for (const auto& [name, value] : m_extra.items()) {
        body[name] = value;
    }
    return body;
}

ApiError invalidRequest(std::string message)
{
    return ApiError(400, std::move(message), "INVALID_REQUEST");
}

ApiError vaultNotFound()
{
    return ApiError(404, "Server storage not found.", "VAULT_NOT_FOUND");
}

Json errorBody(const std::string& message, const std::string& code)
{
    Json body = Json::object();
    body["error"] = message;
    body["code"] = code;
    return body;
}

}  // namespace corvan::service
