#include "services/sync_api_exception.h"

using namespace Qt::StringLiterals;

namespace corvan {

SyncApiException::SyncApiException(
    QString message, std::optional<int> statusCode, std::optional<Json> data, std::optional<QString> code)
    : std::runtime_error(textForm(statusCode, message).toStdString()),
      m_statusCode(statusCode),
      m_message(std::move(message)),
      m_data(std::move(data)),
      m_code(std::move(code))
{
}

QString SyncApiException::textForm(const std::optional<int>& statusCode, const QString& message)
{
    return statusCode ? u'[' + QString::number(*statusCode) + u"] "_s + message : message;
}

namespace {

std::optional<QString> codeText(const Json& body)
{
    for (const char* key : {"code", "error_code"}) {
        const auto it = body.find(key);
        if (it == body.end() || it->is_null()) {
            continue;
        }
        return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
    }
    return std::nullopt;
}

}  // namespace

SyncApiException SyncApiException::fromFailure(
    std::optional<int> statusCode, std::optional<Json> body, const QString& description)
{
    std::optional<QString> message;
    std::optional<QString> code;
    if (body && body->is_object()) {
        message = jsonString(*body, "error");
        if (!message) {
            message = jsonString(*body, "message");
        }
        code = codeText(*body);
    }
    if (!message) {
        message = description.isEmpty() ? u"Network request failed"_s : description;
    }
    return SyncApiException(std::move(*message), statusCode, std::move(body), std::move(code));
}

QString SyncApiException::describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const SyncApiException& error) {
        return error.toString();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return u"unknown failure"_s;
    }
}

}  // namespace corvan
