// Slow and hostile clients against corvan-sync-service, for bench/run_service_load.sh (never part of the test
// run). Loopback only: every connection goes to 127.0.0.1, from source addresses of 127.0.0.0/8.
//
//   service_load_bench held PORT --pid PID [--connections 10000] [--seconds 20] [--per-source 50]
//       holds that many connections open (half idle, half trickling a header byte every 2 s; any the service
//       closes is opened again at once), spread over source addresses so that each stays under the cap per
//       address; meanwhile one client asks /v1/info every 20 ms and another sends sync exchanges of 500
//       operations back to back. Prints latency percentiles of both, the connections held, and the
//       service's resident memory (from /proc/PID/status).
//   service_load_bench memory PORT --pid PID
//       sends hostile requests one at a time and prints, for each, how far the service's peak resident
//       memory rose above where it was, next to the request's body limit plus 16 MiB.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int pid = 0;
    int connections = 10000;
    double seconds = 20;
    int perSource = 50;
};

[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "service_load_bench: " << message << std::endl;
    std::exit(1);
}

// Kibibytes of a line of /proc/PID/status ("VmRSS", "VmHWM").
long statusKiB(int pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return -1;
}

// Resets the peak resident memory the kernel keeps for the process (Linux 4.0 and later).
void resetPeak(int pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(
        values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

std::string hex64(std::mt19937_64& random)
{
    std::ostringstream text;
    text << std::hex;
    for (int i = 0; i < 4; ++i) {
        text.width(16);
        text.fill('0');
        text << random();
    }
    return text.str();
}

Json postJson(
    httplib::Client& client, const std::string& path, const Json& body, const std::string& token = {})
{
    httplib::Headers headers;
    if (!token.empty()) {
        headers.emplace("Authorization", "Bearer " + token);
    }
    const auto result = client.Post(path.c_str(), headers, body.dump(), "application/json");
    if (!result || result->status != 200) {
        fail(
            path + " answered " + (result ? std::to_string(result->status) + " " + result->body : "nothing"));
    }
    return Json::parse(result->body);
}

struct Account {
    std::string token;
    std::string vault;
};

Account signUp(int port, const std::string& email)
{
    httplib::Client client("127.0.0.1", port);
    postJson(client, "/v1/auth/email/request", {{"email", email}});
    const Json tokens = postJson(client, "/v1/auth/email/verify",
        {{"email", email}, {"code", "123456"}, {"device_uid", "bench-" + email}, {"platform", "linux"}});
    Account account {tokens["access_token"], ""};
    account.vault = postJson(client, "/v1/vaults", {{"name", "Bench"}}, account.token)["id"];
    return account;
}

// A socket to 127.0.0.1:port from `source`, non-blocking; -1 on failure.
int connectFrom(int port, const std::string& source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string sourceAddress(int index, int perSource)
{
    const int source = index / perSource;
    return "127.0." + std::to_string(1 + source / 250) + "." + std::to_string(1 + source % 250);
}

void raiseDescriptorLimit()
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int runHeld(const Options& options)
{
    raiseDescriptorLimit();
    const Account account = signUp(options.port, "held@bench.example");
    std::atomic<bool> done = false;
    std::atomic<long> held = 0;
    std::atomic<long> reopened = 0;
    long minimumHeld = options.connections;
    std::thread holder([&] {
        struct Held {
            int fd = -1;
            bool trickles = false;
        };
        std::vector<Held> sockets(static_cast<std::size_t>(options.connections));
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        const auto open = [&](std::size_t i) {
            sockets[i].fd = connectFrom(options.port, sourceAddress(static_cast<int>(i), options.perSource));
            sockets[i].trickles = i % 2 == 1;
            if (sockets[i].fd >= 0) {
                epoll_event event {};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i].fd, &event);
                ++held;
            }
        };
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            open(i);
        }
        auto nextTrickle = Clock::now();
        std::vector<epoll_event> events(1024);
        while (!done) {
            const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
            for (int e = 0; e < count; ++e) {
                const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
                char buffer[4096];
                if (::recv(sockets[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    ::close(sockets[i].fd);
                    --held;
                    ++reopened;
                    open(i);
                }
            }
            if (Clock::now() >= nextTrickle) {
                nextTrickle += std::chrono::seconds(2);
                static const std::string head = "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Trickle: ";
                for (std::size_t i = 0; i < sockets.size(); ++i) {
                    if (sockets[i].trickles && sockets[i].fd >= 0) {
                        ::send(sockets[i].fd, head.data() + (reopened % head.size()), 1,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
                    }
                }
            }
        }
        for (const Held& socket : sockets) {
            if (socket.fd >= 0) {
                ::close(socket.fd);
            }
        }
        ::close(epoll);
    });
    // Let the connections be opened before measuring.
    const auto openedBy = Clock::now() + std::chrono::seconds(30);
    while (held < options.connections * 95 / 100 && Clock::now() < openedBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("held connections opened: %ld\n", held.load());
    std::printf("service RSS with them open, before the load MiB: %.1f\n",
        static_cast<double>(statusKiB(options.pid, "VmRSS")) / 1024);
    resetPeak(options.pid);
    const auto start = Clock::now();
    const auto running
        = [&] { return std::chrono::duration<double>(Clock::now() - start).count() < options.seconds; };

    std::vector<double> info;
    std::thread infoProbe([&] {
        httplib::Client client("127.0.0.1", options.port);
        client.set_keep_alive(true);
        while (running()) {
            const auto sent = Clock::now();
            const auto result = client.Get("/v1/info");
            if (!result || result->status != 200) {
                info.push_back(1e9);
            } else {
                info.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<double> syncs;
    std::thread syncer([&] {
        httplib::Client client("127.0.0.1", options.port);
        client.set_keep_alive(true);
        client.set_read_timeout(60);
        std::mt19937_64 random(5);
        long long cursor = 0;
        for (int round = 0; running(); ++round) {
            Json operations = Json::array();
            Json prefixes = Json::array();
            for (int o = 0; o < 500; ++o) {
                const std::string content = hex64(random);
                operations.push_back({{"type", "track_upsert"},
                    {"payload",
                        {{"track_uid", "t-" + std::to_string(round) + "-" + std::to_string(o)},
                            {"has_local_file", true}, {"size_bytes", 4000000 + o},
                            {"added_at", "2024-05-01T10:00:00.000Z"}, {"format", "flac"},
                            {"content_sha256", content}, {"metadata_ciphertext", std::string(240, 'M')},
                            {"metadata_nonce", "bm9uY2Vub25jZQ=="}}}});
                prefixes.push_back(content.substr(0, 12));
            }
            const Json body {{"cursor", cursor}, {"limit", 500}, {"operations", operations},
                {"inventory_sha256_prefixes", prefixes}};
            const auto sent = Clock::now();
            const Json answer
                = postJson(client, "/v1/vaults/" + account.vault + "/sync", body, account.token);
            syncs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            cursor = answer["next_cursor"];
        }
    });
    long peakRss = 0;
    while (running()) {
        minimumHeld = std::min(minimumHeld, held.load());
        peakRss = std::max(peakRss, statusKiB(options.pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    infoProbe.join();
    syncer.join();
    const long hwm = statusKiB(options.pid, "VmHWM");
    done = true;
    holder.join();
    const auto failed = std::count_if(info.begin(), info.end(), [](double v) { return v >= 1e9; });
    std::printf(
        "held connections (idle and trickling) at least: %ld of %d\n", minimumHeld, options.connections);
    std::printf("held connections reopened after the service closed them: %ld\n", reopened.load());
    std::printf("info requests: %zu (failed %ld)\n", info.size(), static_cast<long>(failed));
    std::printf("info latency p50 ms: %.2f\n", percentile(info, 0.50));
    std::printf("info latency p99 ms (budget <= 50): %.2f\n", percentile(info, 0.99));
    std::printf("info latency max ms: %.2f\n", percentile(info, 1.0));
    std::printf("sync of 500 operations: %zu requests\n", syncs.size());
    std::printf("sync latency p50 ms: %.1f\n", percentile(syncs, 0.50));
    std::printf("sync latency p99 ms (budget <= 300): %.1f\n", percentile(syncs, 0.99));
    std::printf("service peak RSS under this load MiB (budget <= 256): %.1f\n",
        static_cast<double>(std::max(peakRss, hwm)) / 1024);
    std::printf("service RSS at the end MiB: %.1f (anonymous %.1f, mapped files %.1f)\n",
        static_cast<double>(statusKiB(options.pid, "VmRSS")) / 1024,
        static_cast<double>(statusKiB(options.pid, "RssAnon")) / 1024,
        static_cast<double>(statusKiB(options.pid, "RssFile")) / 1024);
    return 0;
}

// Sends `request` on a fresh connection and waits for the answer or the end of the connection; the bytes
// are sent as fast as the service takes them.
void sendRaw(int port, const std::string& request, const std::string& source = "127.0.0.1")
{
    const int fd = connectFrom(port, source);
    if (fd < 0) {
        fail("cannot connect");
    }
    timeval timeout {30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t count = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
    ::close(fd);
}

std::string postRequest(const std::string& path, const std::string& body, const std::string& token = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        + (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n")
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int runMemory(const Options& options)
{
    const Account account = signUp(options.port, "memory@bench.example");
    const std::string sync = "/v1/vaults/" + account.vault + "/sync";
    constexpr double mib = 1024.0 * 1024.0;
    struct Case {
        std::string name;
        double bodyLimitMiB;
        std::string request;
        int parallel = 1;
    };
    std::vector<Case> cases;
    const auto array = [](std::size_t bytes, const std::string& element) {
        std::string text = "[";
        while (text.size() + element.size() + 2 < bytes) {
            text += element + ",";
        }
        text += element + "]";
        return text;
    };
    // Bodies just inside the sync limit (8 MiB), so they are read and parsed.
    const std::string bigArray = array(8 * 1024 * 1024 - 64, "[]");
    cases.push_back({"refresh with an 8 MiB body of 2.8M arrays (x4 at once)", 4.0 / 1024,
        postRequest("/v1/auth/refresh", "{\"refresh_token\":" + bigArray + "}"), 4});
    cases.push_back({"refresh with a 4 KiB body of small values", 4.0 / 1024,
        postRequest("/v1/auth/refresh", "{\"refresh_token\":\"x\",\"a\":" + array(4000, "0") + "}")});
    cases.push_back({"a 48 MiB header line", 16.0 / 1024,
        "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(48 * 1024 * 1024, 'a') + "\r\n\r\n"});
    std::string lines = "GET /v1/info HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 300000; ++i) {
        lines += "X-Line: 1\r\n";
    }
    cases.push_back({"300,000 header lines", 16.0 / 1024, lines + "\r\n"});
    cases.push_back({"sync with an 8 MiB body of 2.8M arrays (x4 at once)", 8,
        postRequest(sync, "{\"x\":" + bigArray + "}", account.token), 4});
    cases.push_back({"sync with an 8 MiB body of 32k values and long texts", 8,
        postRequest(sync, "{\"x\":" + array(8 * 1024 * 1024 - 300, "\"" + std::string(250, 'v') + "\"") + "}",
            account.token)});
    cases.push_back({"sync with one 8 MiB text", 8,
        postRequest(sync, "{\"x\":\"" + std::string(8 * 1024 * 1024 - 16, 't') + "\"}", account.token)});
    cases.push_back({"sync with one 8 MiB number", 8,
        postRequest(sync, "{\"x\":" + std::string(8 * 1024 * 1024 - 16, '7') + "}", account.token)});
    // 100 operations with payloads at their cap, then the answer that pages through them.
    std::string operations = "[";
    for (int i = 0; i < 100; ++i) {
        operations += std::string(i > 0 ? "," : "")
            + "{\"type\":\"track_upsert\",\"payload\":{\"track_uid\":\"big" + std::to_string(i)
            + "\",\"metadata_ciphertext\":\"" + std::string(64 * 1024 - 100, 'c') + "\",\"title\":\""
            + std::string(12 * 1024, 't') + "\"}}";
    }
    operations += "]";
    cases.push_back({"sync of 100 operations at the payload cap (8 MiB body)", 8,
        postRequest(sync, "{\"operations\":" + operations + "}", account.token)});
    cases.push_back({"sync answers of those events, from the start (x4 at once)", 8,
        postRequest(sync, "{\"cursor\":0}", account.token), 4});

    std::printf("memory check: peak resident memory above the level before each request (one at a time)\n");
    bool within = true;
    for (const Case& hostile : cases) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        resetPeak(options.pid);
        const long before = statusKiB(options.pid, "VmRSS");
        const long file = statusKiB(options.pid, "RssFile");
        std::vector<std::thread> senders;
        for (int i = 0; i < hostile.parallel; ++i) {
            senders.emplace_back(
                [&] { sendRaw(options.port, hostile.request, "127.0.5." + std::to_string(i + 1)); });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long peak = statusKiB(options.pid, "VmHWM");
        const long after = statusKiB(options.pid, "VmRSS");
        const double rise = static_cast<double>(peak - before) / 1024;
        const double perRequest = rise / hostile.parallel;
        const double budget = hostile.bodyLimitMiB + 16;
        within = within && perRequest <= budget;
        std::printf(
            "memory %s MiB: +%.1f per request (+%.1f in all; budget body limit + 16 = %.1f), %.1f held after"
            " (%.1f of it the mapped database file)\n",
            hostile.name.c_str(), perRequest, rise, budget, static_cast<double>(after - before) / 1024,
            static_cast<double>(statusKiB(options.pid, "RssFile") - file) / 1024);
    }
    (void)mib;
    std::printf("memory check: %s\n", within ? "every request within its budget" : "OVER BUDGET");
    return within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: service_load_bench held|memory PORT --pid PID [options] (see the source)\n";
        return 2;
    }
    const std::string mode = argv[1];
    Options options;
    options.port = std::stoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            fail(flag + " needs a value");
        }
        const std::string value = argv[++i];
        if (flag == "--pid") {
            options.pid = std::stoi(value);
        } else if (flag == "--connections") {
            options.connections = std::stoi(value);
        } else if (flag == "--seconds") {
            options.seconds = std::stod(value);
        } else if (flag == "--per-source") {
            options.perSource = std::stoi(value);
        } else {
            fail("unknown option " + flag);
        }
    }
    if (options.pid <= 0) {
        fail("--pid is required");
    }
    if (mode == "held") {
        return runHeld(options);
    }
    if (mode == "memory") {
        return runMemory(options);
    }
    fail("unknown mode " + mode);
}
