// corvan-sync-service: the self-hostable sync service of Corvan. See README.md next to this file.

#include "api.h"
#include "blob_store.h"
#include "change_feed.h"
#include "config.h"
#include "content_store.h"
#include "crypto.h"
#include "http_server.h"
#include "http_service.h"
#include "listen_addresses.h"
#include "log.h"
#include "otp_sender.h"
#include "postgres_db.h"
#include "s3_blob_store.h"
#include "schema.h"
#include "self_signed_tls.h"
#include "sign_in_limits.h"
#include "sqlite_db.h"
#include "url_signer.h"
#include "vault_store.h"
#include "web_pages.h"
#include "worker_pool.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

using namespace corvan::service;

namespace {

// Descriptors kept for everything but connections: the database, blob files, the delivery program.
constexpr rlim_t reservedDescriptors = 256;
// Files written and hashed for uploads, beside the request handlers.
constexpr std::size_t fileThreads = 8;
constexpr std::size_t deliveryThreads = 2;

// For failures during start-up. std::exit does not unwind the stack, so destructors of locals in
// main do not run.
[[noreturn]] void fatal(const std::string& message)
{
    std::cerr << "corvan-sync-service: " << message << std::endl;
    std::exit(1);
}

void prepareDataFolder(const std::filesystem::path& folder)
{
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            fatal("cannot create the data folder " + folder.string() + ": " + error.message());
        }
        // Only a folder made here gets its mode set; an existing one keeps its own and at most
        // draws the warning below.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fatal("the data folder " + folder.string() + " is not a folder");
    }
    // Tests every group and other bit: 0755 leaves 055 and warns, 0700 leaves 0.
    if ((info.st_mode & 077) != 0) {
        logLine("Warning: the data folder is readable by other users; consider chmod 700 " + folder.string());
    }
}

// The server secret: from the config, or made once and kept owner-only in the data folder.
std::string serverSecret(const Config& config)
{
    if (!config.serverSecret.empty()) {
        return config.serverSecret;
    }
    const std::filesystem::path file = config.dataDir / "server_secret";
    // O_EXCL lets exactly one process create the file. If it exists already, the open fails and
    // the secret is read below.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string secret = toHex(randomBytes(32));
        const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size())
            && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            // A partly written file would be taken for the secret at the next start, so it is
            // removed.
            std::filesystem::remove(file);
            fatal("cannot write " + file.string());
        }
        return secret;
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string secret = text.str();
    // Line ends are dropped so that a file saved by an editor gives the same secret as one without
    // them.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
    }
    if (!in || secret.size() < 32) {
        fatal("cannot read the server secret " + file.string());
    }
    struct stat info { };
    if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        logLine("Warning: " + file.string() + " is readable by other users; consider chmod 600");
    }
    return secret;
}

std::string hostForUrl(const std::string& host)
{
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 becomes [::1].
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void writePortFile(const std::filesystem::path& file, int port)
{
    // Written beside the target and renamed, so a reader polling for the file never finds it half
    // written. The inner block closes the stream before the rename.
    const std::filesystem::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << "\n";
        if (!out) {
            fatal("cannot write " + temp.string());
        }
    }
    std::filesystem::rename(temp, file);
}

void cleanUpBlobFolder(Database& database, const FolderBlobStore& blobs)
{
    auto lease = database.acquire();
    Connection& db = *lease;
    blobs.sweep([&db](const std::string& vaultId) { return vaultExists(db, vaultId); },
        [&db](const std::string& vaultId, const std::string& file) {
            return blobFileReferenced(db, vaultId, file);
        });
}

// Every connection is a descriptor: the soft limit is raised to the hard one, and the connection cap is
// lowered when even that is too low for it.
std::int64_t connectionCapWithinDescriptors(std::int64_t wanted)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return wanted;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur > static_cast<rlim_t>(wanted) + reservedDescriptors) {
        return wanted;
    }
    const std::int64_t cap = limit.rlim_cur > reservedDescriptors * 2
        ? static_cast<std::int64_t>(limit.rlim_cur - reservedDescriptors)
        : static_cast<std::int64_t>(limit.rlim_cur / 2);
    logLine("The descriptor limit (" + std::to_string(limit.rlim_cur) + ") holds " + std::to_string(cap)
        + " connections, not " + std::to_string(wanted) + ": raise it (ulimit -n, LimitNOFILE=) for more");
    return cap;
}

HttpServerOptions serverOptions(const Config& config)
{
    HttpServerOptions options;
    options.host = config.listenHost;
    options.port = config.listenPort;
    options.tlsCert = config.tlsCert;
    options.tlsKey = config.tlsKey;
    options.ioThreads = config.ioThreads;
    options.headLimits.maxBytes = static_cast<std::size_t>(config.maxHeadBytes);
    options.headLimits.maxFields = static_cast<std::size_t>(config.maxHeaderFields);
    options.headTimeout = std::chrono::milliseconds(config.requestHeadTimeoutMs);
    options.keepAliveTimeout = std::chrono::milliseconds(config.keepAliveTimeoutMs);
    options.bodyTimeout = std::chrono::milliseconds(config.bodyTimeoutMs);
    options.minRate = static_cast<std::uint64_t>(config.bodyMinRate);
    options.maxConnections = static_cast<std::size_t>(connectionCapWithinDescriptors(config.maxConnections));
    options.maxConnectionsPerSource = static_cast<std::size_t>(config.maxConnectionsPerSource);
    for (const std::string& proxy : config.trustedProxies) {
        if (auto range = parseAddressRange(proxy)) {
            options.trustedProxies.push_back(std::move(*range));
        }
    }
    options.requestMemory = static_cast<std::uint64_t>(config.requestMemory);
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    // Peers that go away mid-answer, and delivery programs that exit early, must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the service writes (database, blobs, secret, port file) is for its own user only.
    ::umask(077);
    // SIGINT and SIGTERM are taken through sigwait (by the main thread, then by one that waits for a second
    // signal during the stop); every other thread inherits this mask and never sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Config config;
    WebPages pages;
    try {
        const ParsedArguments parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
        if (parsed.helpRequested) {
            std::cout << usageText();
            return 0;
        }
        config = parsed.config;
        pages = loadWebPages(config);
    } catch (const ConfigError& error) {
        std::cerr << "corvan-sync-service: " << error.what() << std::endl;
        return 2;
    }

    prepareDataFolder(config.dataDir);
    // Resolved before any server starts: a certificate of its own when none is configured and it
    // listens beyond loopback, and an address other machines reach for the pre-signed URLs.
    std::optional<SelfSignedTls> selfSigned;
    try {
        if (wantsSelfSignedTls(config)) {
            selfSigned = prepareSelfSignedTls(config);
        }
    } catch (const TlsSetupError& error) {
        fatal(error.what());
    }
    const std::optional<std::string> publicUrlNote = resolvePublicUrl(config, config.tlsEnabled());
    const std::string secret = serverSecret(config);
    std::unique_ptr<Database> opened;
    std::unique_ptr<FolderBlobStore> folder;
    std::unique_ptr<S3BlobStore> objects;
    try {
        if (config.usesPostgres()) {
            const std::int64_t connections
                = config.databaseConnections > 0 ? config.databaseConnections : config.threads + 4;
            opened = openPostgresDatabase(config.database, static_cast<int>(connections));
        } else {
            opened = openSqliteDatabase(config.dataDir / "sync.db");
        }
        auto lease = opened->acquire();
        migrateSchema(*lease);
    } catch (const std::exception& error) {
        fatal(std::string("cannot open the database: ") + error.what());
    }
    try {
        if (config.usesObjectStore()) {
            S3Settings settings;
            settings.bucket = config.s3Bucket;
            settings.prefix = config.s3Prefix;
            parseS3Endpoint(config.s3Endpoint, settings.endpoint);
            parseS3Endpoint(config.s3PublicEndpoint.empty() ? config.s3Endpoint : config.s3PublicEndpoint,
                settings.publicEndpoint);
            settings.endpoint.virtualHosted = config.s3VirtualHosted;
            settings.publicEndpoint.virtualHosted = config.s3VirtualHosted;
            settings.region = config.s3Region;
            settings.accessKeyId = config.s3AccessKeyId;
            settings.secretAccessKey = config.s3SecretAccessKey;
            settings.caFile = config.s3CaFile;
            settings.urlTtl = config.urlTtl;
            objects = std::make_unique<S3BlobStore>(std::move(settings));
            objects->check();
        } else {
            folder = std::make_unique<FolderBlobStore>(config.dataDir);
            folder->prepare();
            cleanUpBlobFolder(*opened, *folder);
        }
    } catch (const std::exception& error) {
        fatal(std::string("cannot use the blob store: ") + error.what());
    }
    Database& database = *opened;
    const BlobStore& blobs = objects ? static_cast<const BlobStore&>(*objects) : *folder;

    // Large buffers (bodies, answers, pieces) come straight from the system and go back when freed, so a
    // burst of large requests does not leave the heap grown for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    const OtpSender otpSender(config);
    const SignInLimits signInLimits(SignInRates {config.codeRequestsPerSource, config.codesPerHour,
        config.codeFailuresPerSource, config.codeFailuresPerHour});
    WorkerPool workers("Request", static_cast<std::size_t>(config.threads));
    WorkerPool files("File", fileThreads);
    // Code delivery programs, which may take seconds, run here and never on the request threads.
    WorkerPool delivery("Delivery", deliveryThreads);
    HttpServer* running = nullptr;
    std::unique_ptr<UrlSigner> signer;
    std::unique_ptr<Api> api;
    std::unique_ptr<ChangeFeed> changeFeed;
    // The routes know the signer only once the port (and so the public URL) is known.
    std::unique_ptr<HttpService> service;
    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::string publicUrl;
    // The routes need the public URL, known once the port is bound; they are set before anything is accepted.
    struct Deferred final : RequestListener {
        RequestListener* target = nullptr;
        void onRequest(const std::shared_ptr<Exchange>& exchange) override { target->onRequest(exchange); }
    } deferred;
    try {
        server = std::make_unique<HttpServer>(serverOptions(config), deferred);
        port = server->bind();
        publicUrl = !config.publicUrl.empty() ? config.publicUrl
                                              : (config.tlsEnabled() ? "https://" : "http://")
                + hostForUrl(config.listenHost) + ":" + std::to_string(port);
        // Separate keys for separate uses, both from the one secret.
        signer = std::make_unique<UrlSigner>(
            hmacSha256(secret, "corvan-sync blob urls"), publicUrl, config.urlTtl);
        if (folder) {
            folder->setSigner(signer.get());
        }
        api = std::make_unique<Api>(config, database, blobs, folder.get(), *signer, otpSender, signInLimits,
            files, delivery, hmacSha256(secret, "corvan-sync one-time codes"));
        running = server.get();
        if (config.changesFeed) {
            ChangeFeedLimits limits;
            limits.maxPolls = static_cast<std::size_t>(config.maxChangePolls);
            limits.maxPollsPerAccount = static_cast<std::size_t>(config.maxChangePollsPerAccount);
            changeFeed = std::make_unique<ChangeFeed>(
                limits,
                [&database](const std::function<void(Connection&)>& read) {
                    auto lease = database.acquire();
                    read(*lease);
                },
                [](const std::shared_ptr<Exchange>& exchange, const ChangeNews& news) {
                    HttpResponse answer;
                    sendJson(answer, 200, changeNewsJson(news));
                    exchange->respond(std::move(answer));
                });
            api->setChangeFeed(changeFeed.get());
        }
        service = std::make_unique<HttpService>(*api, workers, running, pages, config.maxUploadBytes);
        deferred.target = service.get();
    } catch (const std::exception& error) {
        fatal("cannot listen on " + hostForUrl(config.listenHost) + ":" + std::to_string(config.listenPort)
            + ": " + error.what());
    }

    logLine(std::string("Corvan sync service ") + CORVAN_VERSION + " at " + publicUrl + ", data in "
        + config.dataDir.string());
    logLine(config.usesPostgres() ? "Database: PostgreSQL at " + redactedDatabaseUrl(config.database)
                                  : "Database: SQLite in the data folder");
    logLine(config.usesObjectStore() ? "Blobs: object store bucket " + config.s3Bucket
                + (config.s3Prefix.empty() ? std::string() : " under " + config.s3Prefix) + " at "
                + config.s3Endpoint + "; devices transfer them there directly"
                                     : "Blobs: in the data folder");
    for (const std::string& line :
        selfSigned ? describeSelfSignedTls(*selfSigned) : std::vector<std::string>()) {
        logLine(line);
    }
    if (publicUrlNote) {
        logLine(*publicUrlNote);
    }
    if (config.otpDelivery == OtpDelivery::Log) {
        logLine(
            "One-time codes are written to this log (--otp-delivery log): for use on your own machine only");
    }
    if (config.testFixedOtpCode) {
        logLine("Test mode: every one-time code is the fixed code given by --test-fixed-otp-code");
    }
    server->start();
    if (!config.portFile.empty()) {
        writePortFile(config.portFile, port);
    }
    std::cout << "listening on " << hostForUrl(config.listenHost) << ":" << port << std::endl;

    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread housekeepingThread([&] {
        std::unique_lock lock(stopMutex);
        while (!stopping) {
            lock.unlock();
            workers.post([&api, &config] {
                try {
                    api->housekeeping(config.housekeepingInterval);
                } catch (const std::exception& error) {
                    logLine(std::string("Housekeeping failed: ") + error.what());
                }
            });
            lock.lock();
            stopped.wait_for(
                lock, std::chrono::seconds(config.housekeepingInterval), [&] { return stopping; });
        }
    });

    int signal = 0;
    sigwait(&stopSignals, &signal);
    {
        const std::lock_guard lock(stopMutex);
        stopping = true;
    }
    stopped.notify_all();
    housekeepingThread.join();

    // A clean stop: no new connections, idle ones closed, requests in flight given the stop timeout; what
    // is left then is cut (an upload's temporary file goes with it; a sync either committed whole or not at
    // all). A second signal cuts at once.
    const std::size_t inFlight = server->requestsInFlight();
    logLine("Stopping: no new connections; " + std::to_string(inFlight) + " request(s) in flight get up to "
        + std::to_string(config.stopTimeoutMs) + " ms to finish");
    // A second signal cuts at once.
    std::atomic<bool> again = false;
    std::thread secondSignal([&] {
        int next = 0;
        sigwait(&stopSignals, &next);
        again = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.stopTimeoutMs);
    server->beginStop();
    // Waiting change polls are answered now (no news): the devices poll again elsewhere or later.
    if (changeFeed) {
        changeFeed->stop();
    }
    while (!again && std::chrono::steady_clock::now() < deadline && server->requestsInFlight() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t uploads = api->uploadsInProgress();
    const std::size_t cut = server->stop(std::chrono::steady_clock::now());
    if (cut == 0) {
        logLine("Stopping: every request finished");
    } else {
        logLine("Stopping: cut " + std::to_string(cut) + " request(s) still running at the stop timeout ("
            + std::to_string(uploads) + " of them uploads, whose temporary files are removed)");
    }
    // Handlers still running finish their transaction (whole or not at all); queued ones never start.
    workers.stop(true);
    delivery.stop(true);
    files.stop(true);
    service.reset();
    server.reset();
    if (api) {
        api->setChangeFeed(nullptr);
    }
    changeFeed.reset();
    api.reset();
    if (folder) {
        folder->prepare();
    }
    pthread_kill(secondSignal.native_handle(), SIGTERM);
    secondSignal.join();
    logLine("Stopped");
    return 0;
}
