#include "change_feed.h"

#include "http_server.h"
#include "log.h"
#include "vault_store.h"

#include <algorithm>

namespace corvan::service {

namespace {

using Clock = std::chrono::steady_clock;

// Between checks of the deadlines, when nothing wakes the thread before.
constexpr auto kDeadlineStep = std::chrono::milliseconds(250);

}  // namespace

ChangeFeed::ChangeFeed(ChangeFeedLimits limits, Reader read, Answer answer)
    : m_limits(limits),
      m_read(std::move(read)),
      m_answer(std::move(answer)),
      m_thread([this] { run(); })
{
}

ChangeFeed::~ChangeFeed()
{
    stop();
    m_thread.join();
}

ChangeFeed::Admission ChangeFeed::wait(std::shared_ptr<Exchange> exchange, std::int64_t accountId,
    std::string vaultId, std::int64_t cursor, std::chrono::milliseconds wait, const ChangeNews& now)
{
    if (now.changed || now.uploadRequested) {
        m_answer(exchange, now);
        return Admission::waiting;
    }
    auto poll = std::make_shared<Poll>();
    poll->exchange = std::move(exchange);
    poll->accountId = accountId;
    poll->vaultId = std::move(vaultId);
    poll->cursor = cursor;
    poll->deadline = Clock::now() + wait;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return Admission::stopping;
        }
        if (m_count >= m_limits.maxPolls) {
            return Admission::overLimit;
        }
        std::size_t& ofAccount = m_perAccount[accountId];
        if (ofAccount >= m_limits.maxPollsPerAccount) {
            return Admission::overAccountLimit;
        }
        ++ofAccount;
        ++m_count;
        // Read again once registered: news written between the caller's read and now is not missed.
        m_nudged.insert(poll->vaultId);
        m_byVault[poll->vaultId].push_back(std::move(poll));
    }
    m_wake.notify_one();
    return Admission::waiting;
}

void ChangeFeed::nudge(const std::string& vaultId)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_byVault.contains(vaultId)) {
            return;
        }
        m_nudged.insert(vaultId);
    }
    m_wake.notify_one();
}

void ChangeFeed::stop()
{
    std::unordered_map<std::string, std::vector<std::shared_ptr<Poll>>> polls;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        polls = std::exchange(m_byVault, {});
        m_perAccount.clear();
        m_count = 0;
    }
    m_wake.notify_one();
    for (const auto& [vault, list] : polls) {
        for (const auto& poll : list) {
            ChangeNews none;
            m_answer(poll->exchange, none);
        }
    }
}

std::size_t ChangeFeed::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

void ChangeFeed::release(const Poll& poll)
{
    // Under m_mutex.
    --m_count;
    const auto account = m_perAccount.find(poll.accountId);
    if (account != m_perAccount.end() && --account->second == 0) {
        m_perAccount.erase(account);
    }
}

void ChangeFeed::run()
{
    auto nextFull = Clock::now() + m_limits.recheck;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, kDeadlineStep, [this] { return m_stopping || !m_nudged.empty(); });
        if (m_stopping) {
            break;
        }
        const bool all = Clock::now() >= nextFull;
        if (all) {
            nextFull = Clock::now() + m_limits.recheck;
        }
        lock.unlock();
        try {
            check(all);
        } catch (const std::exception& error) {
            // The database may be busy or failing: the polls stay and are read again at the next check.
            logLine(std::string("Change feed check failed: ") + error.what());
        }
        lock.lock();
    }
}

void ChangeFeed::check(bool all)
{
    std::vector<std::string> vaults;
    {
        std::lock_guard lock(m_mutex);
        if (all) {
            vaults.reserve(m_byVault.size());
            for (const auto& [vault, list] : m_byVault) {
                vaults.push_back(vault);
            }
        } else {
            vaults.assign(m_nudged.begin(), m_nudged.end());
        }
        m_nudged.clear();
    }
    std::unordered_map<std::string, std::int64_t> latest;
    if (!vaults.empty()) {
        m_read([&](Connection& db) {
            for (const std::string& vault : vaults) {
                latest[vault] = latestEventId(db, vault);
            }
        });
    }
    // Answered outside the lock: an answer goes to the connection's thread.
    std::vector<std::pair<std::shared_ptr<Poll>, ChangeNews>> due;
    const auto now = Clock::now();
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_byVault.begin(); it != m_byVault.end();) {
            const auto found = latest.find(it->first);
            auto& list = it->second;
            const auto end = std::remove_if(list.begin(), list.end(), [&](const std::shared_ptr<Poll>& poll) {
                ChangeNews news;
                news.latestCursor = found != latest.end() ? found->second : poll->cursor;
                news.changed = found != latest.end() && found->second > poll->cursor;
                if (!news.changed && now < poll->deadline && !poll->exchange->abandoned()) {
                    return false;
                }
                release(*poll);
                due.emplace_back(poll, news);
                return true;
            });
            list.erase(end, list.end());
            it = list.empty() ? m_byVault.erase(it) : std::next(it);
        }
    }
    for (const auto& [poll, news] : due) {
        if (!poll->exchange->abandoned()) {
            m_answer(poll->exchange, news);
        }
    }
}

}  // namespace corvan::service
