// Load client of bench/run_service.sh for corvan-sync-service (never part of the test run). Talks to a
// service on 127.0.0.1 that was started with --test-fixed-otp-code 123456.
//
//   service_bench sync PORT [--clients 20] [--seconds 10] [--ops 500]
//       every client signs in to its own account, then sends exchanges of --ops track upserts (with their
//       inventory) back to back; prints requests per second and latency percentiles.
//   service_bench prepare PORT SIZE
//       signs in, announces one track of SIZE bytes; prints "upload_url", "token", "vault", "track" and
//       "content" lines for curl to take over.
//   service_bench uploads PORT [--clients 20] [--mib 100]
//       that many clients upload --mib MiB each at the same time from a 1 MiB buffer, then download them
//       at the same time; prints the throughput of both.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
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
    int clients = 20;
    double seconds = 10;
    int ops = 500;
    long long size = 0;
    int mib = 100;
};

std::unique_ptr<httplib::Client> connect(int port)
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(300);
    client->set_write_timeout(300);
    client->set_keep_alive(true);
    return client;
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

[[noreturn]] void fail(const std::string& message)
{
    std::cerr << "service_bench: " << message << std::endl;
    std::exit(1);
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
        fail(path + " answered "
            + (result ? std::to_string(result->status) + " " + result->body : std::string("nothing")));
    }
    return Json::parse(result->body);
}

struct Account {
    std::string token;
    std::string vault;
};

Account signUp(httplib::Client& client, const std::string& email)
{
    postJson(client, "/v1/auth/email/request", {{"email", email}});
    const Json tokens = postJson(client, "/v1/auth/email/verify",
        {{"email", email}, {"code", "123456"}, {"device_uid", "bench-" + email}, {"platform", "linux"}});
    Account account {tokens["access_token"], ""};
    account.vault = postJson(client, "/v1/vaults", {{"name", "Bench"}}, account.token)["id"];
    return account;
}

Json trackUpsert(const std::string& uid, const std::string& content, long long size)
{
    return {{"type", "track_upsert"},
        {"payload",
            {{"track_uid", uid}, {"has_local_file", true}, {"size_bytes", size},
                {"added_at", "2024-05-01T10:00:00.000Z"}, {"format", "flac"}, {"content_sha256", content},
                {"metadata_ciphertext", std::string(240, 'M')}, {"metadata_nonce", "bm9uY2Vub25jZQ=="}}}};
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

int runSync(const Options& options)
{
    std::vector<double> latencies;
    std::mutex latencyMutex;
    std::atomic<long long> events = 0;
    std::vector<std::thread> threads;
    std::atomic<int> ready = 0;
    std::atomic<bool> go = false;
    Clock::time_point start;
    for (int c = 0; c < options.clients; ++c) {
        threads.emplace_back([&, c] {
            auto client = connect(options.port);
            const Account account = signUp(*client, "sync" + std::to_string(c) + "@bench.example");
            std::mt19937_64 random(static_cast<std::uint64_t>(c) + 1);
            long long cursor = 0;
            int round = 0;
            std::vector<double> mine;
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            while (std::chrono::duration<double>(Clock::now() - start).count() < options.seconds) {
                Json operations = Json::array();
                Json prefixes = Json::array();
                for (int o = 0; o < options.ops; ++o) {
                    const std::string content = hex64(random);
                    operations.push_back(trackUpsert(
                        "t-" + std::to_string(round) + "-" + std::to_string(o), content, 4000000 + o));
                    prefixes.push_back(content.substr(0, 12));
                }
                const Json body {{"cursor", cursor}, {"limit", 500}, {"operations", operations},
                    {"inventory_sha256_prefixes", prefixes}};
                const auto sent = Clock::now();
                const Json answer
                    = postJson(*client, "/v1/vaults/" + account.vault + "/sync", body, account.token);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                cursor = answer["next_cursor"];
                events += static_cast<long long>(answer["events"].size());
                ++round;
            }
            const std::lock_guard lock(latencyMutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    while (ready < options.clients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sync clients: %d\n", options.clients);
    std::printf("sync operations per request: %d\n", options.ops);
    std::printf("sync requests: %zu\n", latencies.size());
    std::printf("sync requests per second: %.1f\n", static_cast<double>(latencies.size()) / elapsed);
    std::printf(
        "sync operations per second: %.0f\n", static_cast<double>(latencies.size()) * options.ops / elapsed);
    std::printf("sync events received per second: %.0f\n", static_cast<double>(events) / elapsed);
    std::printf("sync latency p50 ms: %.1f\n", percentile(latencies, 0.50));
    std::printf("sync latency p99 ms: %.1f\n", percentile(latencies, 0.99));
    std::printf("sync latency max ms: %.1f\n", percentile(latencies, 1.0));
    return 0;
}

std::string uploadUrlOf(const Json& answer, const std::string& content)
{
    for (const Json& task : answer["republish_tasks"]) {
        if (task["content_sha256"] == content) {
            return task["upload_intent"]["upload_url"];
        }
    }
    fail("no upload request for the announced track");
}

std::string pathOf(const std::string& url)
{
    return url.substr(url.find('/', url.find("://") + 3));
}

int runPrepare(const Options& options)
{
    auto client = connect(options.port);
    const Account account = signUp(*client, "transfer@bench.example");
    std::mt19937_64 random(99);
    const std::string content = hex64(random);
    const Json answer = postJson(*client, "/v1/vaults/" + account.vault + "/sync",
        {{"operations", {trackUpsert("transfer-track", content, options.size)}}}, account.token);
    std::printf("upload_url %s\ntoken %s\nvault %s\ntrack transfer-track\ncontent %s\n",
        uploadUrlOf(answer, content).c_str(), account.token.c_str(), account.vault.c_str(), content.c_str());
    return 0;
}

int runUploads(const Options& options)
{
    const long long bytes = static_cast<long long>(options.mib) * 1024 * 1024;
    auto setup = connect(options.port);
    const Account account = signUp(*setup, "parallel@bench.example");
    std::mt19937_64 random(7);
    std::vector<std::string> contents;
    Json operations = Json::array();
    for (int c = 0; c < options.clients; ++c) {
        contents.push_back(hex64(random));
        operations.push_back(trackUpsert("parallel-" + std::to_string(c), contents.back(), bytes));
    }
    // run_service.sh starts the service with enough upload requests per answer for all of them at once.
    const Json answer = postJson(
        *setup, "/v1/vaults/" + account.vault + "/sync", {{"operations", operations}}, account.token);
    std::vector<std::string> uploadUrls;
    for (const std::string& content : contents) {
        uploadUrls.push_back(uploadUrlOf(answer, content));
    }
    const std::string chunk(1024 * 1024, 'b');
    std::atomic<int> failures = 0;
    const auto transfer = [&](const std::function<void(int)>& work) {
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < options.clients; ++c) {
            threads.emplace_back(work, c);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double up = transfer([&](int c) {
        auto client = connect(options.port);
        const auto result = client->Put(
            pathOf(uploadUrls[static_cast<std::size_t>(c)]).c_str(), static_cast<std::size_t>(bytes),
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                (void)offset;
                return sink.write(chunk.data(), std::min(length, chunk.size()));
            },
            "application/octet-stream");
        if (!result || result->status != 200) {
            ++failures;
        }
    });
    Json wanted = Json::array();
    for (const std::string& content : contents) {
        wanted.push_back(content);
    }
    const Json offers = postJson(
        *setup, "/v1/vaults/" + account.vault + "/sync", {{"want_downloads", wanted}}, account.token);
    std::vector<std::string> downloadUrls;
    for (const Json& offer : offers["download_urls"]) {
        downloadUrls.push_back(offer["download_url"]);
    }
    if (downloadUrls.size() != contents.size()) {
        fail("not every upload was offered for download");
    }
    const double down = transfer([&](int c) {
        auto client = connect(options.port);
        long long received = 0;
        const auto result = client->Get(
            pathOf(downloadUrls[static_cast<std::size_t>(c)]).c_str(), [&](const char*, std::size_t length) {
                received += static_cast<long long>(length);
                return true;
            });
        if (!result || result->status != 200 || received != bytes) {
            ++failures;
        }
    });
    const double total = static_cast<double>(bytes) * options.clients / (1024.0 * 1024.0);
    std::printf("parallel transfers: %d x %d MiB\n", options.clients, options.mib);
    std::printf("parallel upload MiB/s: %.0f\n", total / up);
    std::printf("parallel download MiB/s: %.0f\n", total / down);
    std::printf("parallel transfer failures: %d\n", failures.load());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: service_bench sync|prepare|uploads PORT [options] (see the source)\n";
        return 2;
    }
    const std::string mode = argv[1];
    Options options;
    options.port = std::stoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&] {
            if (i + 1 >= argc) {
                fail(flag + " needs a value");
            }
            return std::string(argv[++i]);
        };
        if (flag == "--clients") {
            options.clients = std::stoi(value());
        } else if (flag == "--seconds") {
            options.seconds = std::stod(value());
        } else if (flag == "--ops") {
            options.ops = std::stoi(value());
        } else if (flag == "--mib") {
            options.mib = std::stoi(value());
        } else if (mode == "prepare" && options.size == 0) {
            options.size = std::stoll(flag);
        } else {
            fail("unknown option " + flag);
        }
    }
    if (mode == "sync") {
        return runSync(options);
    }
    if (mode == "prepare") {
        return runPrepare(options);
    }
    if (mode == "uploads") {
        return runUploads(options);
    }
    fail("unknown mode " + mode);
}
