// The change feed of corvan-sync-service (GET /v1/vaults/{id}/changes): a long poll answered as soon as
// its vault has news, or at the end of its wait, over real sockets.

#include "service_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <future>
#include <thread>

using namespace corvan::service::test;

namespace {

// Exercises the change feed by polling from one thread while another device of the same account
// writes. The shared service, its vault and the devices m_a and m_b are set up in initTestCase;
// both belong to one account, so a write by A is news for B. latestCursor finds where the vault
// stands, changesPath builds the request from it, and pollLater sends it in the background and
// measures the wait. Nearly everything is judged by elapsed time, so the waits and limits in the
// slots depend on the options given to m_service. Stopping and switching off use instances of
// their own.
struct Device {
    std::string uid;
    Tokens tokens;
};

// Cursor and wait go in as plain numbers, the wait in seconds: vault v, cursor 7 and wait 5 give
// /v1/vaults/v/changes?cursor=7&wait=5.
std::string changesPath(const std::string& vault, long long cursor, int wait)
{
    return "/v1/vaults/" + vault + "/changes?cursor=" + std::to_string(cursor)
        + "&wait=" + std::to_string(wait);
}

}  // namespace

class TestServiceChanges : public QObject {
    Q_OBJECT

private:
    // The slots rely on both values: announcedInInfo expects the 5, refusals asks for 60 to exceed
    // it, and boundedPerAccount fills exactly three places.
    ServiceProcess m_service {
        {u"--changes-wait"_qs, u"5s"_qs, u"--max-change-polls-per-account"_qs, u"3"_qs}};
    std::unique_ptr<Api> m_api;
    Device m_a;
    Device m_b;
    std::string m_vault;

    Device device(const std::string& email, const std::string& uid) const
    {
        return Device {uid, signIn(*m_api, email, uid)};
    }

    // Read by B, which holds nothing (a sync tells the service what its device holds).
    long long latestCursor() const
    {
        // The limit keeps the answer to one event, while latest_cursor still tells where the whole
        // vault stands. A failed sync gives -1, which is no valid cursor, so the slot that uses it
        // fails.
        const Reply probe = sync(*m_api, m_b.tokens.accessToken, m_vault, {{"cursor", 0}, {"limit", 1}});
        return probe.status == 200 ? probe.body["latest_cursor"].get<long long>() : -1;
    }

    // A poll on a thread of its own, with how long it took to be answered.
    std::future<std::pair<Reply, qint64>> pollLater(const Device& who, const std::string& path) const
    {
        // The thread gets a plain pointer to the shared client but its own copies of token and
        // path. The future of std::async waits for its thread when destroyed, so a poll cannot
        // outlive the slot that holds its future, even if a check fails early.
        const Api* api = m_api.get();
        const std::string token = who.tokens.accessToken;
        return std::async(std::launch::async, [api, token, path] {
            QElapsedTimer timer;
            timer.start();
            // The reply is stored before the timer is read, so that the time covers the whole
            // request.
            Reply reply = api->get(path, token);
            return std::pair(std::move(reply), timer.elapsed());
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_api = std::make_unique<Api>(m_service.port());
        m_a = device("feed@example.org", "device-a");
        // Same address as m_a, different uid: two sessions on one account.
        m_b = device("feed@example.org", "device-b");
        m_vault = createVault(*m_api, m_a.tokens.accessToken, "Feed");
        QVERIFY(!m_vault.empty());
    }

    void announcedInInfo()
    {
        const Reply info = m_api->get("/v1/info");
        QCOMPARE(info.status, 200);
        COMPARE_JSON(info.body["changes_feed"]["max_wait_seconds"], 5);
    }

    // Answered at once for news already there; at the end of its wait without news; as soon as another
    // device's sync writes events (and not later than a moment after).
    void answersOnNewsAndOnTimeOut()
    {
        const long long latest = latestCursor();
        // Starts one event behind, so there is news already. With latest at 0 the cursor stays 0,
        // nothing lies beyond it, and the answer is left unchecked below.
        const auto [past, pastMs] = pollLater(m_b, changesPath(m_vault, std::max(latest - 1, 0LL), 5)).get();
        if (latest > 0) {
            QCOMPARE(past.status, 200);
            COMPARE_JSON(past.body["changed"], true);
            QVERIFY(pastMs < 1000);
        }

        auto quiet = pollLater(m_b, changesPath(m_vault, latest, 1));
        const auto [timedOut, timedOutMs] = quiet.get();
        QCOMPARE(timedOut.status, 200);
        COMPARE_JSON(timedOut.body,
            (Json {{"changed", false}, {"latest_cursor", latest}, {"upload_requested", false}}));
        // The poll asked for one second. Under 900 ms it did not really wait; from 3000 ms on it
        // may have held out for the service's own five seconds instead of the wait asked for.
        QVERIFY2(timedOutMs >= 900 && timedOutMs < 3000, qPrintable(QString::number(timedOutMs)));

        auto waiting = pollLater(m_b, changesPath(m_vault, latest, 5));
        // Gives the poll time to reach the service and start waiting. If the write came first, the
        // answer would be immediate and the waking of a waiting poll would not be tested.
        QTest::qWait(300);
        const Reply written = sync(*m_api, m_a.tokens.accessToken, m_vault,
            {{"cursor", latest},
                {"operations",
                    {operation("playlist_upsert", {{"playlist_uid", "feed-list"}, {"name", "x"}})}}});
        QCOMPARE(written.status, 200);
        const auto [news, newsMs] = waiting.get();
        QCOMPARE(news.status, 200);
        COMPARE_JSON(news.body["changed"], true);
        // One operation writes one event, so the cursor moves by exactly one.
        QCOMPARE(news.body["latest_cursor"].get<long long>(), latest + 1);
        // Includes the 300 ms before the write. It stays well below the five seconds asked for, so
        // running out of time cannot pass for being woken.
        QVERIFY2(newsMs < 2500, qPrintable(QString::number(newsMs)));
    }

    // A device asked for content it holds is told at once.
    void uploadRequested()
    {
        const long long latest = latestCursor();
        const std::string content = contentId(77);
        QCOMPARE(
            sync(*m_api, m_a.tokens.accessToken, m_vault,
                {{"cursor", latest}, {"inventory_sha256_prefixes", {prefixOf(content)}},
                    {"operations", {operation("track_upsert", trackUpsert("feed-track", content, 4, true))}}})
                .status,
            200);
        // The cursor is read again because the sync above wrote an event. Polling from the newest
        // position leaves no news to report, so only the wish for an upload can explain an answer
        // within a second.
        const auto [asked, askedMs] = pollLater(m_a, changesPath(m_vault, latestCursor(), 5)).get();
        QCOMPARE(asked.status, 200);
        COMPARE_JSON(asked.body["upload_requested"], true);
        QVERIFY(askedMs < 1000);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<int>("status");
        // VAULT and OTHER stand for ids that exist only at run time; refusals() puts them in.
        QTest::newRow("no token") << u"/v1/vaults/VAULT/changes?cursor=0"_qs << false << 401;
        QTest::newRow("no cursor") << u"/v1/vaults/VAULT/changes"_qs << true << 400;
        QTest::newRow("negative cursor") << u"/v1/vaults/VAULT/changes?cursor=-1"_qs << true << 400;
        // Some number parsers would read 1e3 as 1000; the cursor must be plain digits.
        QTest::newRow("cursor not a number") << u"/v1/vaults/VAULT/changes?cursor=1e3"_qs << true << 400;
        QTest::newRow("wait beyond the service's")
            << u"/v1/vaults/VAULT/changes?cursor=0&wait=60"_qs << true << 400;
        // The same 404 as for an id that is malformed, so the answer does not reveal that the
        // vault exists.
        QTest::newRow("another account's vault") << u"/v1/vaults/OTHER/changes?cursor=0"_qs << true << 404;
        QTest::newRow("not a vault id") << u"/v1/vaults/x/changes?cursor=0"_qs << true << 404;
    }

    void refusals()
    {
        QFETCH(QString, path);
        QFETCH(bool, signedIn);
        QFETCH(int, status);
        // Being static, this runs for the first row only and the later rows share the vault, so
        // the stranger signs in once and not once per row.
        static const std::string other = [this] {
            const Device stranger = device("stranger@example.org", "device-stranger");
            return createVault(*m_api, stranger.tokens.accessToken, "Theirs");
        }();
        std::string target = path.toStdString();
        for (const auto& [placeholder, id] :
            {std::pair<std::string, std::string>("VAULT", m_vault), {"OTHER", other}}) {
            // A path without a placeholder, such as the one with the id x, goes out unchanged.
            if (const auto at = target.find(placeholder); at != std::string::npos) {
                target.replace(at, placeholder.size(), id);
            }
        }
        const Reply reply = m_api->get(target, signedIn ? m_b.tokens.accessToken : std::string());
        QCOMPARE(reply.status, status);
    }

    // Polls waiting at once are bounded per account; the ones beyond are told to come back later.
    void boundedPerAccount()
    {
        const long long latest = latestCursor();
        std::vector<std::future<std::pair<Reply, qint64>>> waiting;
        // Three polls fill the limit set for m_service. Each waits three seconds, far longer than
        // the half second below, so all of them are still open when the fourth arrives.
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(pollLater(m_b, changesPath(m_vault, latest, 3)));
        }
        QTest::qWait(500);
        const Reply over = m_api->get(changesPath(m_vault, latest, 3), m_b.tokens.accessToken);
        QCOMPARE(over.status, 429);
        QCOMPARE(over.code(), std::string("TOO_MANY_POLLS"));
        QVERIFY(over.body["retry_after_seconds"].get<int>() > 0);
        // The refused poll must not disturb those already waiting. Collecting them here also frees
        // the account's places for later slots.
        for (auto& poll : waiting) {
            QCOMPARE(poll.get().first.status, 200);
        }
    }

    // On SIGTERM waiting polls are answered at once and the service ends without waiting for them.
    void stopAnswersWaitingPolls()
    {
        // An instance of its own, as it is stopped here. Its limit of 30 seconds is far above the
        // 5000 ms allowed below, so a poll that simply ran out could not pass.
        ServiceProcess service {{u"--changes-wait"_qs, u"30s"_qs}};
        QVERIFY(service.start());
        const Api api(service.port());
        const Device who {"device-stop", signIn(api, "stop@example.org", "device-stop")};
        const std::string vault = createVault(api, who.tokens.accessToken, "Stop");
        const std::string token = who.tokens.accessToken;
        // The client is captured by reference; poll is declared after api, so its future is
        // destroyed first and waits for the thread while the client still exists.
        auto poll = std::async(std::launch::async, [&api, token, vault] {
            QElapsedTimer timer;
            timer.start();
            return std::pair(api.get(changesPath(vault, 0, 30), token), timer.elapsed());
        });
        QTest::qWait(500);
        QElapsedTimer stopping;
        stopping.start();
        // Exit code 0 is required: the signal must lead to an orderly end even with a poll open.
        QCOMPARE(service.terminate(), 0);
        QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
        const auto [answer, took] = poll.get();
        QCOMPARE(answer.status, 200);
        // Nothing was written to the vault, so the early answer is an ordinary one without news
        // and not an error the client would have to handle.
        COMPARE_JSON(answer.body["changed"], false);
        QVERIFY(took < 5000);
    }

    // Switched off: not announced, not there; a player falls back to its ticks.
    void switchedOff()
    {
        ServiceProcess service {{u"--changes-feed"_qs, u"off"_qs}};
        QVERIFY(service.start());
        const Api api(service.port());
        // The member is left out entirely, not set to null as latest_version is, so a client has
        // to test for its presence.
        QVERIFY(!api.get("/v1/info").body.contains("changes_feed"));
        const Device who {"device-off", signIn(api, "off@example.org", "device-off")};
        const std::string vault = createVault(api, who.tokens.accessToken, "Off");
        // The vault exists and belongs to the caller, so the 404 can only mean that the route is
        // gone.
        QCOMPARE(api.get(changesPath(vault, 0, 1), who.tokens.accessToken).status, 404);
    }
};

QTEST_GUILESS_MAIN(TestServiceChanges)
#include "test_service_changes.moc"
