#pragma once

#include "core/json.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>

namespace corvan {

// The one error of every call to the sync service: the HTTP status when an answer arrived, a readable
// message (never empty), the decoded error body as received and the machine-readable code taken from it.
// what() is the text form: "[<status>] <message>" with a status, the message alone without one.
class SyncApiException : public std::runtime_error {
public:
    explicit SyncApiException(QString message, std::optional<int> statusCode = std::nullopt,
        std::optional<Json> data = std::nullopt, std::optional<QString> code = std::nullopt);

    const std::optional<int>& statusCode() const { return m_statusCode; }
    const QString& message() const { return m_message; }
    const std::optional<Json>& data() const { return m_data; }
    const std::optional<QString>& code() const { return m_code; }
    // No answer arrived: the connection could not be made, broke off or timed out (the client marks
    // such failures; a refused certificate carries a code of its own instead).
    bool isTransportFailure() const { return m_transportFailure; }
    void setTransportFailure(bool transportFailure) { m_transportFailure = transportFailure; }

    // The text form, as what() gives it.
    QString toString() const { return QString::fromStdString(what()); }

    static QString textForm(const std::optional<int>& statusCode, const QString& message);

    // The text of any caught failure for a log line: a SyncApiException's text form, another exception's
    // what(), "unknown failure" for anything else.
    static QString describe(std::exception_ptr failure);

    // A failed call as the HTTP layer reported it: the status and decoded body when an answer arrived,
    // and the layer's own description of the failure (may be empty). The message is the body's "error"
    // text, else its "message" text, else the description, else "Network request failed"; the code is
    // the body's "code", else its "error_code", as text.
    static SyncApiException fromFailure(
        std::optional<int> statusCode, std::optional<Json> body, const QString& description);

private:
    std::optional<int> m_statusCode;
    QString m_message;
    std::optional<Json> m_data;
    std::optional<QString> m_code;
    bool m_transportFailure = false;
};

}  // namespace corvan
