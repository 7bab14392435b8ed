#include "config.h"

#include "json_input.h"
#include "s3_signer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace corvan::service {

namespace {

std::int64_t parseCount(const std::string& name, const std::string& text, std::int64_t minimum)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum) {
        throw ConfigError("--" + name + ": expected a whole number >= " + std::to_string(minimum) + ", got \""
            + text + "\"");
    }
    return value;
}

// A whole number with an optional unit suffix: the suffixes map to multipliers.
std::int64_t parseWithUnit(const std::string& name, const std::string& text,
    const std::map<std::string, std::int64_t>& units, const char* what)
{
    const std::string lower = lowerCased(trimmed(text));
    const auto digitsEnd
        = std::find_if(lower.begin(), lower.end(), [](char c) { return c < '0' || c > '9'; });
    const std::string digits(lower.begin(), digitsEnd);
    const std::string unit(digitsEnd, lower.end());
    const auto multiplier = units.find(unit);
    if (digits.empty() || multiplier == units.end()) {
        throw ConfigError("--" + name + ": expected " + what + ", got \"" + text + "\"");
    }
    const std::int64_t count = parseCount(name, digits, 0);
    if (count > INT64_MAX / multiplier->second) {
        throw ConfigError("--" + name + ": value is too large");
    }
    return count * multiplier->second;
}

std::int64_t parseBytes(const std::string& name, const std::string& text)
{
    static const std::map<std::string, std::int64_t> units {{"", 1}, {"b", 1}, {"k", 1024}, {"kib", 1024},
        {"m", 1024 * 1024}, {"mib", 1024 * 1024}, {"g", 1024LL * 1024 * 1024}, {"gib", 1024LL * 1024 * 1024}};
    return parseWithUnit(name, text, units, "a byte count such as 500M");
}

// A duration in milliseconds: "ms" for milliseconds, else as parseSeconds.
std::int64_t parseMillis(const std::string& name, const std::string& text)
{
    static const std::map<std::string, std::int64_t> units {
        {"", 1000}, {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    return parseWithUnit(name, text, units, "a duration such as 500ms, 10s or 2m");
}

std::int64_t parseSeconds(const std::string& name, const std::string& text)
{
    static const std::map<std::string, std::int64_t> units {
        {"", 1}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}};
    return parseWithUnit(name, text, units, "a duration such as 90, 15m, 12h or 30d");
}

void parseListen(Config& config, const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw ConfigError("--listen: expected HOST:PORT, e.g. 127.0.0.1:8787 or [::1]:0");
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::int64_t port = parseCount("listen", text.substr(colon + 1), 0);
    if (port > 65535 || host.empty()) {
        throw ConfigError("--listen: expected HOST:PORT with a port from 0 to 65535");
    }
    config.listenHost = host;
    config.listenPort = static_cast<int>(port);
}

using Setter = std::function<void(Config&, const std::string& name, const std::string& value)>;

const std::map<std::string, Setter>& setters()
{
    static const std::map<std::string, Setter> table {
        {"listen", [](Config& c, const std::string&, const std::string& v) { parseListen(c, v); }},
        {"data", [](Config& c, const std::string&, const std::string& v) { c.dataDir = v; }},
        {"public-url", [](Config& c, const std::string&, const std::string& v) { c.publicUrl = v; }},
        {"port-file", [](Config& c, const std::string&, const std::string& v) { c.portFile = v; }},
        {"threads",
            [](Config& c, const std::string& n, const std::string& v) {
                c.threads = static_cast<int>(std::min<std::int64_t>(parseCount(n, v, 2), 256));
            }},
        {"io-threads",
            [](Config& c, const std::string& n, const std::string& v) {
                c.ioThreads = static_cast<int>(std::min<std::int64_t>(parseCount(n, v, 1), 64));
            }},
        {"max-connections",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxConnections = parseCount(n, v, 1);
            }},
        {"max-connections-per-source",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxConnectionsPerSource = parseCount(n, v, 1);
            }},
        {"trusted-proxy",
            [](Config& c, const std::string&, const std::string& v) {
                std::string rest = v;
                while (!rest.empty()) {
                    const auto comma = rest.find(',');
                    const std::string item = trimmed(rest.substr(0, comma));
                    if (!item.empty()) {
                        c.trustedProxies.push_back(item);
                    }
                    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
                }
            }},
        {"request-head-timeout",
            [](Config& c, const std::string& n, const std::string& v) {
                c.requestHeadTimeoutMs = parseMillis(n, v);
            }},
        {"keep-alive-timeout",
            [](Config& c, const std::string& n, const std::string& v) {
                c.keepAliveTimeoutMs = parseMillis(n, v);
            }},
        {"body-timeout",
            [](Config& c, const std::string& n, const std::string& v) {
                c.bodyTimeoutMs = parseMillis(n, v);
            }},
        {"body-min-rate",
            [](Config& c, const std::string& n, const std::string& v) { c.bodyMinRate = parseBytes(n, v); }},
        {"max-head-bytes",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxHeadBytes = std::clamp<std::int64_t>(parseBytes(n, v), 1024, 1024 * 1024);
            }},
        {"max-header-fields",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxHeaderFields = std::min<std::int64_t>(parseCount(n, v, 8), 1000);
            }},
        {"request-memory",
            [](Config& c, const std::string& n, const std::string& v) {
                c.requestMemory = std::max<std::int64_t>(parseBytes(n, v), 16 * 1024 * 1024);
            }},
        {"max-uploads",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxUploads = parseCount(n, v, 1);
            }},
        {"stop-timeout",
            [](Config& c, const std::string& n, const std::string& v) {
                c.stopTimeoutMs = parseMillis(n, v);
            }},
        {"max-page-bytes",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxPageBytes = std::max<std::int64_t>(parseBytes(n, v), 1024);
            }},
        {"changes-feed",
            [](Config& c, const std::string& n, const std::string& v) {
                if (v != "on" && v != "off") {
                    throw ConfigError("--" + n + ": expected on or off, got \"" + v + "\"");
                }
                c.changesFeed = v == "on";
            }},
        {"changes-wait",
            [](Config& c, const std::string& n, const std::string& v) {
                c.changesWaitMs = std::clamp<std::int64_t>(parseMillis(n, v), 1000, 55000);
            }},
        {"max-change-polls",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxChangePolls = parseCount(n, v, 1);
            }},
        {"max-change-polls-per-account",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxChangePollsPerAccount = parseCount(n, v, 1);
            }},
        {"code-requests-per-source",
            [](Config& c, const std::string& n, const std::string& v) {
                c.codeRequestsPerSource = parseCount(n, v, 1);
            }},
        {"codes-per-hour",
            [](Config& c, const std::string& n, const std::string& v) {
                c.codesPerHour = parseCount(n, v, 1);
            }},
        {"code-failures-per-source",
            [](Config& c, const std::string& n, const std::string& v) {
                c.codeFailuresPerSource = parseCount(n, v, 1);
            }},
        {"code-failures-per-hour",
            [](Config& c, const std::string& n, const std::string& v) {
                c.codeFailuresPerHour = parseCount(n, v, 1);
            }},
        {"tls-cert", [](Config& c, const std::string&, const std::string& v) { c.tlsCert = v; }},
        {"page-home", [](Config& c, const std::string&, const std::string& v) { c.pageHome = v; }},
        {"page-consent", [](Config& c, const std::string&, const std::string& v) { c.pageConsent = v; }},
        {"page-privacy", [](Config& c, const std::string&, const std::string& v) { c.pagePrivacy = v; }},
        {"tls-key", [](Config& c, const std::string&, const std::string& v) { c.tlsKey = v; }},
        {"tls",
            [](Config& c, const std::string&, const std::string& v) {
                if (v == "auto") {
                    c.tlsMode = TlsMode::automatic;
                } else if (v == "self-signed") {
                    c.tlsMode = TlsMode::selfSigned;
                } else if (v == "off") {
                    c.tlsMode = TlsMode::off;
                } else {
                    throw ConfigError("--tls: expected auto, self-signed or off");
                }
            }},
        {"access-token-ttl",
            [](Config& c, const std::string& n, const std::string& v) {
                c.accessTokenTtl = parseSeconds(n, v);
            }},
        {"refresh-token-ttl",
            [](Config& c, const std::string& n, const std::string& v) {
                c.refreshTokenTtl = parseSeconds(n, v);
            }},
        {"otp-ttl",
            [](Config& c, const std::string& n, const std::string& v) { c.otpTtl = parseSeconds(n, v); }},
        {"url-ttl",
            [](Config& c, const std::string& n, const std::string& v) { c.urlTtl = parseSeconds(n, v); }},
        {"quota-sync-requests",
            [](Config& c, const std::string& n, const std::string& v) {
                c.quotaSyncRequests = parseCount(n, v, 0);
            }},
        {"quota-upload-bytes",
            [](Config& c, const std::string& n, const std::string& v) {
                c.quotaUploadBytes = parseBytes(n, v);
            }},
        {"quota-download-bytes",
            [](Config& c, const std::string& n, const std::string& v) {
                c.quotaDownloadBytes = parseBytes(n, v);
            }},
        {"max-upload-bytes",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxUploadBytes = parseBytes(n, v);
            }},
        {"latest-version",
            [](Config& c, const std::string&, const std::string& v) {
                c.latestVersion = trimmed(v).empty() ? std::nullopt : std::optional(trimmed(v));
            }},
        {"max-events-per-page",
            [](Config& c, const std::string& n, const std::string& v) {
                c.maxEventsPerPage = std::min<std::int64_t>(parseCount(n, v, 1), 10000);
            }},
        {"republish-tasks-per-sync",
            [](Config& c, const std::string& n, const std::string& v) {
                c.republishTasksPerSync = std::min<std::int64_t>(parseCount(n, v, 1), 2000);
            }},
        {"republish-bytes-per-sync",
            [](Config& c, const std::string& n, const std::string& v) {
                c.republishBytesPerSync = std::max<std::int64_t>(parseBytes(n, v), 1);
            }},
        {"unrecoverable-after",
            [](Config& c, const std::string& n, const std::string& v) {
                c.unrecoverableAfter = parseSeconds(n, v);
            }},
        {"otp-delivery",
            [](Config& c, const std::string&, const std::string& v) {
                if (v == "log") {
                    c.otpDelivery = OtpDelivery::Log;
                } else if (v == "command") {
                    c.otpDelivery = OtpDelivery::Command;
                } else {
                    throw ConfigError("--otp-delivery: expected log or command");
                }
            }},
        {"otp-command", [](Config& c, const std::string&, const std::string& v) { c.otpCommand = v; }},
        {"test-fixed-otp-code",
            [](Config& c, const std::string&, const std::string& v) { c.testFixedOtpCode = v; }},
        {"server-secret", [](Config& c, const std::string&, const std::string& v) { c.serverSecret = v; }},
        {"database", [](Config& c, const std::string&, const std::string& v) { c.database = trimmed(v); }},
        {"database-connections",
            [](Config& c, const std::string& n, const std::string& v) {
                c.databaseConnections = std::min<std::int64_t>(parseCount(n, v, 2), 1000);
            }},
        {"blob-store", [](Config& c, const std::string&, const std::string& v) { c.blobStore = trimmed(v); }},
        {"s3-endpoint",
            [](Config& c, const std::string&, const std::string& v) { c.s3Endpoint = trimmed(v); }},
        {"s3-public-endpoint",
            [](Config& c, const std::string&, const std::string& v) { c.s3PublicEndpoint = trimmed(v); }},
        {"s3-region", [](Config& c, const std::string&, const std::string& v) { c.s3Region = trimmed(v); }},
        {"s3-access-key-id",
            [](Config& c, const std::string&, const std::string& v) { c.s3AccessKeyId = trimmed(v); }},
        {"s3-secret-access-key",
            [](Config& c, const std::string&, const std::string& v) { c.s3SecretAccessKey = trimmed(v); }},
        {"s3-url-style",
            [](Config& c, const std::string&, const std::string& v) {
                if (v == "path") {
                    c.s3VirtualHosted = false;
                } else if (v == "virtual") {
                    c.s3VirtualHosted = true;
                } else {
                    throw ConfigError("s3-url-style: expected path or virtual");
                }
            }},
        {"s3-ca-file", [](Config& c, const std::string&, const std::string& v) { c.s3CaFile = trimmed(v); }},
        {"housekeeping-interval",
            [](Config& c, const std::string& n, const std::string& v) {
                c.housekeepingInterval = std::max<std::int64_t>(parseSeconds(n, v), 1);
            }},
    };
    return table;
}

// Options that only the config file may set: a secret on the command line shows in the process list, and
// the object store's settings go with its credentials.
const std::set<std::string> fileOnly {"server-secret", "s3-endpoint", "s3-public-endpoint", "s3-region",
    "s3-access-key-id", "s3-secret-access-key", "s3-url-style", "s3-ca-file"};

// Whether a connection URI carries a password ("scheme://user:password@host", or "password=" in its query).
bool hasPassword(const std::string& url)
{
    const auto scheme = url.find("://");
    const auto authorityEnd = url.find_first_of("/?#", scheme == std::string::npos ? 0 : scheme + 3);
    const std::string authority = url.substr(scheme == std::string::npos ? 0 : scheme + 3,
        authorityEnd == std::string::npos ? std::string::npos : authorityEnd - scheme - 3);
    const auto at = authority.rfind('@');
    const bool inAuthority
        = at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
    return inAuthority || lowerCased(url).find("password=") != std::string::npos;
}

// "s3://bucket" or "s3://bucket/prefix": a bucket name as S3 allows (3 to 63 of a-z 0-9 . -) and a prefix of
// plain path characters without empty or dot segments.
void parseBlobStore(Config& config)
{
    const std::string& text = config.blobStore;
    if (text.empty() || text == "folder") {
        config.s3Bucket.clear();
        config.s3Prefix.clear();
        return;
    }
    if (text.rfind("s3://", 0) != 0) {
        throw ConfigError("--blob-store: expected folder or s3://BUCKET[/PREFIX]");
    }
    const std::string rest = text.substr(5);
    const auto slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const bool bucketShaped = bucket.size() >= 3 && bucket.size() <= 63
        && std::all_of(bucket.begin(), bucket.end(),
            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; })
        && bucket.front() != '.' && bucket.front() != '-' && bucket.back() != '.' && bucket.back() != '-';
    if (!bucketShaped) {
        throw ConfigError(
            "--blob-store: \"" + bucket + "\" is not a bucket name (3 to 63 of a-z, 0-9, . and -)");
    }
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.pop_back();
    }
    const bool prefixShaped = std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/'
            || c == '-' || c == '_' || c == '.';
    });
    const bool badSegment = ("/" + prefix + "/").find("//") != std::string::npos
        || ("/" + prefix + "/").find("/./") != std::string::npos
        || ("/" + prefix + "/").find("/../") != std::string::npos;
    if (!prefixShaped || (!prefix.empty() && badSegment) || prefix.size() > 200) {
        throw ConfigError(
            "--blob-store: the prefix may hold letters, digits, / - _ . (no empty or dot segments)");
    }
    config.s3Bucket = bucket;
    config.s3Prefix = prefix.empty() ? std::string() : prefix + "/";
}

std::string canonicalName(std::string name)
{
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void apply(Config& config, const std::string& name, const std::string& value)
{
    const auto setter = setters().find(name);
    if (setter == setters().end()) {
        throw ConfigError("unknown option \"" + name + "\" (see --help)");
    }
    setter->second(config, name, value);
}

void readConfigFile(Config& config, const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in) {
        throw ConfigError("cannot read the config file " + file.string());
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            throw ConfigError(file.string() + ":" + std::to_string(number) + ": expected name = value");
        }
        apply(config, canonicalName(trimmed(text.substr(0, equals))), trimmed(text.substr(equals + 1)));
    }
}

// "203.0.113.7", "10.0.0.0/8", "2001:db8::/32".
bool validAddressRange(const std::string& text)
{
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    in_addr v4 {};
    in6_addr v6 {};
    int width = 0;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        width = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        width = 128;
    } else {
        return false;
    }
    if (slash == std::string::npos) {
        return true;
    }
    const std::string bits = text.substr(slash + 1);
    return !bits.empty() && bits.size() <= 3
        && std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })
        && std::stoi(bits) <= width;
}

void validate(Config& config)
{
    if (config.dataDir.empty()) {
        throw ConfigError("--data: the data folder is required");
    }
    if (config.tlsCert.empty() != config.tlsKey.empty()) {
        throw ConfigError("--tls-cert and --tls-key go together");
    }
    if (config.tlsEnabled() && config.tlsMode != TlsMode::automatic) {
        throw ConfigError("--tls self-signed and --tls off do not go with --tls-cert");
    }
    for (const auto& [name, value] : {std::pair("access-token-ttl", config.accessTokenTtl),
             std::pair("refresh-token-ttl", config.refreshTokenTtl), std::pair("otp-ttl", config.otpTtl),
             std::pair("url-ttl", config.urlTtl)}) {
        if (value < 1) {
            throw ConfigError(std::string("--") + name + ": must be at least one second");
        }
    }
    if (config.otpDelivery == OtpDelivery::Command) {
        if (config.otpCommand.empty() || config.otpCommand.front() != '/') {
            throw ConfigError("--otp-command: give the absolute path of the program that delivers codes");
        }
    }
    if (config.testFixedOtpCode) {
        const std::string& code = *config.testFixedOtpCode;
        if (code.size() != 6
            || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw ConfigError("--test-fixed-otp-code: expected six digits");
        }
        // Every address the service is reached at must be this machine's: behind a proxy the listen address
        // is loopback while the world signs in through the public URL.
        if (!isLoopbackHost(config.listenHost)
            || (!config.publicUrl.empty() && !isLoopbackHost(urlHost(config.publicUrl)))) {
            throw ConfigError(
                "--test-fixed-otp-code is for tests only and needs a loopback --listen address and "
                "a loopback --public-url");
        }
    }
    for (const std::string& proxy : config.trustedProxies) {
        if (!validAddressRange(proxy)) {
            throw ConfigError(
                "--trusted-proxy: expected addresses or ranges such as 127.0.0.1 or 10.0.0.0/8, got \""
                + proxy + "\"");
        }
    }
    for (const auto& [name, value] : {std::pair("request-head-timeout", config.requestHeadTimeoutMs),
             std::pair("keep-alive-timeout", config.keepAliveTimeoutMs),
             std::pair("body-timeout", config.bodyTimeoutMs)}) {
        if (value < 100) {
            throw ConfigError(std::string("--") + name + ": must be at least 100ms");
        }
    }
    if (!config.database.empty() && config.database != "sqlite") {
        if (config.database.rfind("postgresql://", 0) != 0 && config.database.rfind("postgres://", 0) != 0) {
            throw ConfigError("--database: expected sqlite or a postgresql:// connection URI");
        }
    } else {
        config.database.clear();
    }
    parseBlobStore(config);
    if (config.usesObjectStore()) {
        S3Endpoint endpoint;
        if (config.s3Endpoint.empty() || !parseS3Endpoint(config.s3Endpoint, endpoint)) {
            throw ConfigError(
                "s3-endpoint: the config file must name the object store as http[s]://HOST[:PORT]");
        }
        if (!config.s3PublicEndpoint.empty() && !parseS3Endpoint(config.s3PublicEndpoint, endpoint)) {
            throw ConfigError("s3-public-endpoint: expected http[s]://HOST[:PORT]");
        }
        if (config.s3AccessKeyId.empty() || config.s3SecretAccessKey.empty()) {
            throw ConfigError("s3-access-key-id and s3-secret-access-key: the config file must give both");
        }
        if (config.s3Region.empty()
            || config.s3Region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-")
                != std::string::npos) {
            throw ConfigError("s3-region: expected a region name such as us-east-1");
        }
        // The longest validity Signature Version 4 allows.
        if (config.urlTtl > 604800) {
            throw ConfigError("--url-ttl: an object store's URLs are valid for 7 days at most");
        }
    }
    if (config.usesPostgres() && config.serverSecret.empty()) {
        throw ConfigError("server-secret: with PostgreSQL every instance must sign with the same secret: set "
                          "server-secret = ... (32 characters or more) in the config file of each");
    }
    if (!config.serverSecret.empty() && config.serverSecret.size() < 32) {
        throw ConfigError("server-secret: use at least 32 characters");
    }
    if (!config.publicUrl.empty()) {
        if (config.publicUrl.rfind("http://", 0) != 0 && config.publicUrl.rfind("https://", 0) != 0) {
            throw ConfigError("--public-url: expected an http:// or https:// URL");
        }
        while (config.publicUrl.back() == '/') {
            config.publicUrl.pop_back();
        }
    }
}

}  // namespace

bool isLoopbackHost(const std::string& host)
{
    if (host == "localhost") {
        return true;
    }
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6 {};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string urlHost(const std::string& url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return {};
    }
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - scheme - 3);
    authority = authority.substr(authority.find('@') == std::string::npos ? 0 : authority.find('@') + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return lowerCased(authority.substr(0, authority.find(':')));
}

ParsedArguments parseArguments(const std::vector<std::string>& arguments)
{
    ParsedArguments parsed;
    std::vector<std::pair<std::string, std::string>> flags;
    std::filesystem::path configFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            parsed.helpRequested = true;
            return parsed;
        }
        if (argument.rfind("--", 0) != 0) {
            throw ConfigError("unexpected argument \"" + argument + "\" (see --help)");
        }
        std::string name = argument.substr(2);
        std::string value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            throw ConfigError("--" + name + " needs a value");
        }
        name = canonicalName(name);
        if (name == "config") {
            configFile = value;
        } else if (fileOnly.contains(name)) {
            throw ConfigError(name + " can only be set in the config file");
        } else if (name == "database" && hasPassword(value)) {
            throw ConfigError(
                "--database: a password on the command line shows in the process list; give the "
                "URI in the config file (database = ...) or the password in a .pgpass file");
        } else {
            flags.emplace_back(name, value);
        }
    }
    if (!configFile.empty()) {
        readConfigFile(parsed.config, configFile);
    }
    for (const auto& [name, value] : flags) {
        apply(parsed.config, name, value);
    }
    validate(parsed.config);
    return parsed;
}

std::string usageText()
{
    return R"(Usage: corvan-sync-service --data FOLDER [options]

The self-hostable sync service of Corvan. Options may also be given in a config file (--config FILE),
one "name = value" per line with the same names; flags given on the command line win.

  --data FOLDER                 data folder: database, blobs, server secret (created, owner-only)
  --listen HOST:PORT            address to listen on (default 127.0.0.1:8787; port 0 picks a free one
                                and the line "listening on HOST:PORT" on standard output tells which)
  --port-file FILE              also write the bound port to FILE
  --public-url URL              origin devices use to reach the service, base of pre-signed blob URLs
                                (default http[s]://HOST:PORT of --listen; for 0.0.0.0 or :: the
                                address of this machine's default route)
  --tls-cert FILE --tls-key FILE  serve HTTPS with this certificate chain and private key (PEM)
  --tls auto|self-signed|off    without --tls-cert: serve HTTPS with a self-signed certificate made at
                                the first start and kept in the data folder (auto: when --listen is not
                                a loopback address; the default), or plain HTTP (off)
  --threads N                   threads that run request handlers (default 8)
  --io-threads N                threads that run the connections' event loops (default 4)
  --max-connections N           open connections at most (default 16384, less when the descriptor
                                limit is lower)
  --max-connections-per-source N  open connections of one client address at most (IPv6: one /64;
                                behind --trusted-proxy: requests in flight) (default 64)
  --trusted-proxy LIST          proxies (addresses or ranges, comma-separated) whose X-Forwarded-For
                                names the client (default: none)
  --request-head-timeout DURATION  a request head must arrive whole within this (default 10s)
  --keep-alive-timeout DURATION  an idle connection is closed after this (default 30s)
  --body-timeout DURATION       window over which a body or an answer must keep --body-min-rate
                                (default 20s)
  --body-min-rate BYTES         bytes per second a body or an answer must move at least (default 1K)
  --max-head-bytes BYTES        size of a request head at most (default 16K)
  --max-header-fields N         header fields of a request at most (default 64)
  --request-memory BYTES        request bodies and answers held in memory at once, at most; beyond it
                                requests are answered 503 (default 128M; one address: a quarter)
  --max-uploads N               blob uploads received at once, at most (default 64)
  --stop-timeout DURATION       on SIGTERM, how long requests in flight may take to finish (default 10s)
  --access-token-ttl DURATION   lifetime of access tokens (default 15m)
  --refresh-token-ttl DURATION  lifetime of refresh tokens (default 30d)
  --otp-ttl DURATION            lifetime of one-time codes (default 10m)
  --url-ttl DURATION            lifetime of pre-signed blob URLs (default 15m)
  --code-requests-per-source N  code requests per client address and hour (default 30)
  --codes-per-hour N            codes sent by the service per hour (default 300)
  --code-failures-per-source N  wrong codes per client address and hour (default 30)
  --code-failures-per-hour N    wrong codes of all clients per hour (default 300)
  --quota-sync-requests N       sync requests per account and UTC day (default 20000; 0: off)
  --quota-upload-bytes BYTES    uploaded blob bytes per account and UTC day (default 50G; 0: off)
  --quota-download-bytes BYTES  downloaded blob bytes per account and UTC day (default 100G; 0: off)
  --max-upload-bytes BYTES      largest track a device may upload (default 1G; 0: off)
  --latest-version TEXT         version named by /v1/info (default: none)
  --max-events-per-page N       events per sync answer at most (default 500)
  --max-page-bytes BYTES        bytes of the events of one sync answer at most (default 2M)
  --changes-feed on|off         the long-poll change feed GET /v1/vaults/ID/changes (default on)
  --changes-wait DURATION       how long a change poll waits for news at most (default 25s, 1s to 55s)
  --max-change-polls N          change polls waiting at once on this instance (default 10000)
  --max-change-polls-per-account N  change polls of one account waiting at once (default 8)
  --republish-tasks-per-sync N  upload requests per sync answer at most (default 500, at most 2000)
  --republish-bytes-per-sync BYTES  track bytes those upload requests name together at most (default 64M;
                                the first request of an answer may be larger)
  --unrecoverable-after DURATION  report content as unrecoverable when no device has held it for this
                                long after its blob went missing (default 7d)
  --otp-delivery log|command    how one-time codes reach users (default log: written to this service's
                                log, for local use only)
  --otp-command PROGRAM         with --otp-delivery command: absolute path of a program run with the
                                e-mail address as its one argument and the code on standard input
  --test-fixed-otp-code DIGITS  tests only: every code is DIGITS (refused unless --listen and
                                --public-url are loopback)
  --page-home FILE              served at / in place of the built-in home page (HTML)
  --page-consent FILE           served at /consent.html in place of the built-in consent text
  --page-privacy FILE           served at /privacy.html in place of the built-in privacy policy
  --database sqlite|URI         the database: SQLite in the data folder (default), or PostgreSQL at a
                                connection URI postgresql://USER@HOST:PORT/DATABASE (a password only
                                in the config file or a .pgpass file)
  --database-connections N      PostgreSQL connections kept at most (default --threads + 4)
  --blob-store folder|s3://BUCKET[/PREFIX]  where blobs are kept: the data folder (default), or an
                                S3-compatible bucket (settings s3-* in the config file)
  --housekeeping-interval DURATION  how often expired records are dropped, once among all instances
                                (default 10m)
  --config FILE                 read options from FILE; some only from there: server-secret = TEXT (32
                                characters or more), s3-endpoint, s3-public-endpoint, s3-region,
                                s3-access-key-id, s3-secret-access-key, s3-url-style (path|virtual),
                                s3-ca-file
  --help                        this text

BYTES take the suffixes K, M and G (1024-based); DURATION is seconds or takes s, m, h or d (and ms for
the connection timeouts).
)";
}

}  // namespace corvan::service
