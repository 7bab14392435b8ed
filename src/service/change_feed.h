#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvan::service {

class Connection;
class Exchange;

// Limits of the long polls of GET /v1/vaults/{id}/changes.
struct ChangeFeedLimits {
    std::size_t maxPolls = 10000;  // waiting at once on this instance
    std::size_t maxPollsPerAccount = 8;  // waiting at once for one account on this instance
    // How often every waiting poll's vault is read again: news written by another instance sharing the
    // database shows this late at most (news written here shows at once).
    std::chrono::milliseconds recheck {1000};
};

// What a poll is answered with.
struct ChangeNews {
    bool changed = false;  // the vault has events after the poll's cursor
    std::int64_t latestCursor = 0;
    bool uploadRequested = false;  // the device is asked for content it holds
};

// The long polls of the change feed. A poll waits, holding no thread, until its vault has events after the
// cursor it named, or until its wait is over; then it is answered (on the feed's own thread). Whether there
// is news is always read from the database, so several instances sharing one database answer alike: a
// write of this instance nudges the polls of its vault at once, the others see it at their next recheck.
class ChangeFeed {
public:
    // `read` runs a read of the database (with a connection of its own for the call).
    using Reader = std::function<void(const std::function<void(Connection&)>&)>;
    // `answer` sends a poll's answer through its exchange.
    using Answer = std::function<void(const std::shared_ptr<Exchange>&, const ChangeNews&)>;

    ChangeFeed(ChangeFeedLimits limits, Reader read, Answer answer);
    ~ChangeFeed();
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    enum class Admission { waiting, overAccountLimit, overLimit, stopping };
    // Registers a poll of a vault the account owns, whose news at registration is `now` (answered at once
    // when it has any).
    Admission wait(std::shared_ptr<Exchange> exchange, std::int64_t accountId, std::string vaultId,
        std::int64_t cursor, std::chrono::milliseconds wait, const ChangeNews& now);
    // This instance wrote events to the vault: its polls are checked at once.
    void nudge(const std::string& vaultId);
    // Answers every waiting poll (without news) and takes no more: for a stop.
    void stop();
    std::size_t waiting() const;

private:
    struct Poll {
        std::shared_ptr<Exchange> exchange;
        std::int64_t accountId = 0;
        std::string vaultId;
        std::int64_t cursor = 0;
        std::chrono::steady_clock::time_point deadline;
    };

    void run();
    // Reads the vaults and answers the polls that have news or whose wait is over (all vaults when `all`).
    void check(bool all);
    void release(const Poll& poll);

    ChangeFeedLimits m_limits;
    Reader m_read;
    Answer m_answer;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Poll>>> m_byVault;
    std::unordered_map<std::int64_t, std::size_t> m_perAccount;
    std::unordered_set<std::string> m_nudged;
    std::size_t m_count = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace corvan::service
