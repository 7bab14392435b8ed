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
    // Threads that run request handlers (database and file work); no connection holds one while it waits.
    int threads = 8;
    // Threads that run the event loops of the connections.
    int ioThreads = 4;

    // Connections: caps, deadlines and sizes (durations in milliseconds).
    std::int64_t maxConnections = 16384;
    std::int64_t maxConnectionsPerSource = 64;
    // Peers whose X-Forwarded-For names the client (addresses or ranges such as 10.0.0.0/8).
    std::vector<std::string> trustedProxies;
    std::int64_t requestHeadTimeoutMs = 10000;
    std::int64_t keepAliveTimeoutMs = 30000;
    std::int64_t bodyTimeoutMs = 20000;
    std::int64_t bodyMinRate = 1024;
    std::int64_t maxHeadBytes = 16 * 1024;
    std::int64_t maxHeaderFields = 64;
    std::int64_t requestMemory = 128LL * 1024 * 1024;
    std::int64_t maxUploads = 64;
    std::int64_t stopTimeoutMs = 10000;

    std::string tlsCert;
    std::string tlsKey;
    TlsMode tlsMode = TlsMode::automatic;

    std::int64_t accessTokenTtl = 15 * 60;
    std::int64_t refreshTokenTtl = 30 * 86400;
    std::int64_t otpTtl = 10 * 60;
    std::int64_t urlTtl = 15 * 60;

    // On by default: a service open to anyone who can sign in must bound what one account costs.
    std::int64_t quotaSyncRequests = 20000;
    std::int64_t quotaUploadBytes = 50LL * 1024 * 1024 * 1024;
    std::int64_t quotaDownloadBytes = 100LL * 1024 * 1024 * 1024;
    std::int64_t maxUploadBytes = 1024LL * 1024 * 1024;

    // Sign-in rates per hour (token buckets, see sign_in_limits.h).
    std::int64_t codeRequestsPerSource = 30;
    std::int64_t codesPerHour = 300;
    std::int64_t codeFailuresPerSource = 30;
    std::int64_t codeFailuresPerHour = 300;

    std::optional<std::string> latestVersion;
    std::int64_t maxEventsPerPage = 500;
    // Bytes of the events of one sync answer together, at most (one event always goes).
    std::int64_t maxPageBytes = 2LL * 1024 * 1024;
    // The change feed (GET /v1/vaults/{id}/changes): on or off, how long a poll waits at most, and how
    // many may wait at once on this instance, in all and per account.
    bool changesFeed = true;
    std::int64_t changesWaitMs = 25000;
    std::int64_t maxChangePolls = 10000;
    std::int64_t maxChangePollsPerAccount = 8;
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
    // process list). Empty: generated on first start and kept in the data folder (with PostgreSQL it is
    // required: every instance must hash codes and sign URLs with the same key).
    std::string serverSecret;

    // The database: empty for SQLite in the data folder, or a PostgreSQL connection URI
    // ("postgresql://user@host:port/database"); a password in it only from the config file.
    std::string database;
    // PostgreSQL connections kept at most (0: --threads plus 4).
    std::int64_t databaseConnections = 0;
    // Where blobs are kept: empty for the data folder, or an S3-compatible bucket ("s3://bucket/prefix"),
    // reached with the settings below (config file only).
    std::string blobStore;
    std::string s3Bucket;
    std::string s3Prefix;  // "" or ending in "/"
    std::string s3Endpoint;
    std::string s3PublicEndpoint;  // empty: s3Endpoint
    std::string s3Region = "us-east-1";
    std::string s3AccessKeyId;
    std::string s3SecretAccessKey;
    bool s3VirtualHosted = false;
    std::string s3CaFile;
    // How often the housekeeping job runs (once per interval among all instances), in seconds.
    std::int64_t housekeepingInterval = 600;

    bool tlsEnabled() const { return !tlsCert.empty(); }
    bool usesPostgres() const { return !database.empty(); }
    bool usesObjectStore() const { return !s3Bucket.empty(); }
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
// The host of an http(s) URL ("[::1]" as "::1"), empty when there is none.
std::string urlHost(const std::string& url);

}  // namespace corvan::service
