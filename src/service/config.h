#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvan::service {

enum class OtpDelivery { Log, Command };

// Whether the service serves HTTPS with a certificate of its own when none is configured: `automatic`
// when it listens beyond loopback, `selfSigned` always, `off` never (plain HTTP, for a TLS-terminating
// proxy on another machine).
enum class TlsMode { automatic, selfSigned, off };

// Everything the service can be told, from command-line flags and an optional config file (flags win).
// Limits that are 0 are off.
struct Config {
    std::string listenHost = "127.0.0.1";
    int listenPort = 8787;
    std::filesystem::path dataDir;
    // Origin (scheme, host, port, optional path prefix) that devices use to reach the service; the base of
    // pre-signed blob URLs. Empty: derived from the bound address.
    std::string publicUrl;
    std::filesystem::path portFile;
    int threads = 32;

    std::string tlsCert;
    std::string tlsKey;
    TlsMode tlsMode = TlsMode::automatic;

    std::int64_t accessTokenTtl = 15 * 60;
    std::int64_t refreshTokenTtl = 30 * 86400;
    std::int64_t otpTtl = 10 * 60;
    std::int64_t urlTtl = 15 * 60;

    std::int64_t quotaSyncRequests = 0;
    std::int64_t quotaUploadBytes = 0;
    std::int64_t quotaDownloadBytes = 0;
    std::int64_t maxUploadBytes = 0;

    std::optional<std::string> latestVersion;
    std::int64_t maxEventsPerPage = 500;
    // Upload requests per sync answer: as many as a device serves in one pass (it has four transfers in
    // flight), bounded by count and by the track sizes they name together, so a pass on a slow line still
    // ends well inside the URLs' lifetime.
    std::int64_t republishTasksPerSync = 500;
    std::int64_t republishBytesPerSync = 64LL * 1024 * 1024;
    // A content that no device holds and that has waited this long for an upload is reported
    // unrecoverable.
    std::int64_t unrecoverableAfter = 7 * 86400;

    OtpDelivery otpDelivery = OtpDelivery::Log;
    std::string otpCommand;
    std::optional<std::string> testFixedOtpCode;

    // Files served in place of the built-in home, consent and privacy pages; empty: the built-in page.
    std::filesystem::path pageHome;
    std::filesystem::path pageConsent;
    std::filesystem::path pagePrivacy;

    // Key of the URL signatures and code hashes; from the config file only (a flag would show in the
    // process list). Empty: generated on first start and kept in the data folder.
    std::string serverSecret;

    bool tlsEnabled() const { return !tlsCert.empty(); }
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedArguments {
    Config config;
    bool helpRequested = false;
};

// Reads flags (`--name value` or `--name=value`) and the config file named by `--config`. Throws
// ConfigError with a message for the user.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);
std::string usageText();

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string& host);

}  // namespace corvan::service
