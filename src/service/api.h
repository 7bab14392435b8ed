#pragma once

#include "api_error.h"
#include "auth_store.h"

#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace corvan::service {

class BlobStore;
class Connection;
class Database;
class OtpSender;
class UrlSigner;
struct Config;

// The endpoints. Each handler reads the request, does its work in at most one write transaction and
// answers JSON; a refusal is thrown as ApiError (see http_service.cpp for the wrapper that answers it).
class Api {
public:
    Api(const Config& config, Database& database, const BlobStore& blobs, const UrlSigner& signer,
        const OtpSender& otpSender, std::string codeKey);

    // Sign-in: api_auth.cpp
    void requestCode(const httplib::Request& request, httplib::Response& response);
    void verifyCode(const httplib::Request& request, httplib::Response& response);
    void refresh(const httplib::Request& request, httplib::Response& response);
    void logout(const httplib::Request& request, httplib::Response& response);

    // Vaults: api_vaults.cpp
    void listVaults(const httplib::Request& request, httplib::Response& response);
    void createVault(const httplib::Request& request, httplib::Response& response);
    void deleteVault(const httplib::Request& request, httplib::Response& response);
    void trackDownloadUrl(const httplib::Request& request, httplib::Response& response);

    // The exchange: api_sync.cpp
    void sync(const httplib::Request& request, httplib::Response& response);

    // Blobs behind pre-signed URLs: api_blobs.cpp
    void putBlob(
        const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
    void getBlob(const httplib::Request& request, httplib::Response& response);

    // api_misc.cpp
    void cryptoContext(const httplib::Request& request, httplib::Response& response);
    void info(const httplib::Request& request, httplib::Response& response);
    void appEvent(const httplib::Request& request, httplib::Response& response);
    // Drops what has expired: codes, tokens, idempotency records, old usage, idle inventories.
    void housekeeping();

private:
    Principal authenticate(Connection& db, const httplib::Request& request) const;
    // The Idempotency-Key header when present (checked: 1 to 200 visible ASCII characters).
    static std::optional<std::string> idempotencyKey(const httplib::Request& request);
    static std::string requestHash(const httplib::Request& request);
    std::string downloadUrlFor(
        const std::string& vaultId, const std::string& contentId, std::int64_t now) const;

    const Config& m_config;
    Database& m_database;
    const BlobStore& m_blobs;
    const UrlSigner& m_signer;
    const OtpSender& m_otpSender;
    std::string m_codeKey;
};

void sendJson(httplib::Response& response, int status, const Json& body);
void sendJsonText(httplib::Response& response, int status, const std::string& body);
// "encrypted/<content id>": the opaque object path offered with downloads (the service knows no names).
std::string opaqueRelativePath(const std::string& contentId);

}  // namespace corvan::service
