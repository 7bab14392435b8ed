// corvan-sync-service: the self-hostable sync service of Corvan. See README.md next to this file.

#include "api.h"
#include "blob_store.h"
#include "config.h"
#include "content_store.h"
#include "crypto.h"
#include "http_service.h"
#include "listen_addresses.h"
#include "log.h"
#include "otp_sender.h"
#include "schema.h"
#include "self_signed_tls.h"
#include "sqlite_db.h"
#include "url_signer.h"
#include "web_pages.h"

#include <httplib.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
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

constexpr auto housekeepingInterval = std::chrono::minutes(10);

// cpp-httplib listens with a backlog of 5; twenty clients connecting at once would see dropped SYNs and
// second-long retries. Listening again on the bound socket raises the backlog.
template <class Base>
class ServiceServer : public Base {
public:
    using Base::Base;
    void widenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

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
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    }
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fatal("the data folder " + folder.string() + " is not a folder");
    }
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
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string secret = toHex(randomBytes(32));
        const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size())
            && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) {
            std::filesystem::remove(file);
            fatal("cannot write " + file.string());
        }
        return secret;
    }
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string secret = text.str();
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
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

void writePortFile(const std::filesystem::path& file, int port)
{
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

void cleanUpBlobFolder(Database& database, const BlobStore& blobs)
{
    auto lease = database.acquire();
    Connection& db = *lease;
    blobs.sweep(
        [&db](const std::string& vaultId) {
            Statement query = db.prepare("SELECT 1 FROM vaults WHERE id = ?");
            query.bind(1, vaultId);
            return query.step();
        },
        [&db](const std::string& vaultId, const std::string& file) {
            Statement query = db.prepare("SELECT 1 FROM contents WHERE vault_id = ? AND blob_file = ?");
            query.bind(1, vaultId).bind(2, file);
            return query.step();
        });
}

}  // namespace

int main(int argc, char** argv)
{
    // Peers that go away mid-answer, and delivery programs that exit early, must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the service writes (database, blobs, secret, port file) is for its own user only.
    ::umask(077);
    // SIGINT and SIGTERM are taken by one thread (below) through sigwait; every other thread inherits
    // this mask and never sees them.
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
    BlobStore blobs(config.dataDir);
    try {
        opened = std::make_unique<Database>(config.dataDir / "sync.db");
        auto lease = opened->acquire();
        migrateSchema(*lease);
        blobs.prepare();
        cleanUpBlobFolder(*opened, blobs);
    } catch (const std::exception& error) {
        fatal(std::string("cannot open the data folder: ") + error.what());
    }
    Database& database = *opened;

    std::unique_ptr<httplib::Server> server;
    if (config.tlsEnabled()) {
        auto tls = std::make_unique<ServiceServer<httplib::SSLServer>>(
            config.tlsCert.c_str(), config.tlsKey.c_str());
        if (!tls->is_valid()) {
            fatal("cannot load the TLS certificate " + config.tlsCert + " and key " + config.tlsKey);
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<ServiceServer<httplib::Server>>();
    }
    const int threads = config.threads;
    server->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(1000);
    server->set_payload_max_length(std::numeric_limits<std::size_t>::max());

    const int port = config.listenPort == 0
        ? server->bind_to_any_port(config.listenHost)
        : (server->bind_to_port(config.listenHost, config.listenPort) ? config.listenPort : -1);
    if (port <= 0) {
        fatal("cannot listen on " + hostForUrl(config.listenHost) + ":" + std::to_string(config.listenPort));
    }
    if (config.tlsEnabled()) {
        static_cast<ServiceServer<httplib::SSLServer>&>(*server).widenBacklog();
    } else {
        static_cast<ServiceServer<httplib::Server>&>(*server).widenBacklog();
    }

    const std::string publicUrl = !config.publicUrl.empty() ? config.publicUrl
                                                            : (config.tlsEnabled() ? "https://" : "http://")
            + hostForUrl(config.listenHost) + ":" + std::to_string(port);
    // Separate keys for separate uses, both from the one secret.
    const UrlSigner signer(hmacSha256(secret, "corvan-sync blob urls"), publicUrl, config.urlTtl);
    const OtpSender otpSender(config);
    Api api(config, database, blobs, signer, otpSender, hmacSha256(secret, "corvan-sync one-time codes"));
    installRoutes(*server, api);
    installPageRoutes(*server, pages);

    logLine(std::string("Corvan sync service ") + CORVAN_VERSION + " at " + publicUrl + ", data in "
        + config.dataDir.string());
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
    if (!config.portFile.empty()) {
        writePortFile(config.portFile, port);
    }
    std::cout << "listening on " << hostForUrl(config.listenHost) << ":" << port << std::endl;

    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::atomic<bool> listenEnded = false;
    std::thread signalThread([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        {
            const std::lock_guard lock(stopMutex);
            if (!stopping) {
                logLine("Stopping");
            }
            stopping = true;
        }
        stopped.notify_all();
        // A signal that arrives before the accept loop runs must still end it.
        while (!listenEnded && !server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server->stop();
    });
    std::thread housekeepingThread([&] {
        std::unique_lock lock(stopMutex);
        while (!stopping) {
            lock.unlock();
            try {
                api.housekeeping();
            } catch (const std::exception& error) {
                logLine(std::string("Housekeeping failed: ") + error.what());
            }
            lock.lock();
            stopped.wait_for(lock, housekeepingInterval, [&] { return stopping; });
        }
    });

    const bool served = server->listen_after_bind();
    listenEnded = true;
    {
        const std::lock_guard lock(stopMutex);
        if (!stopping) {
            stopping = true;
            pthread_kill(signalThread.native_handle(), SIGTERM);
        }
    }
    stopped.notify_all();
    signalThread.join();
    housekeepingThread.join();
    return served ? 0 : 1;
}
