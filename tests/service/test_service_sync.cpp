// Vaults and the sync exchange of corvan-sync-service between devices, over real sockets.

#include "service_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace corvan::service::test;

namespace {

// One signed-in device. Two of them made with the same e-mail address belong to one account and
// see the same vaults; a different address gives another account.
struct Device {
    std::string uid;
    Tokens tokens;
};

}  // namespace

// All tests talk to one service process, started once in initTestCase, through one shared client.
// They stay independent because a test signs in with an address of its own and creates its own
// vault, whose event ids begin at 1; that is why exact ids and cursors can be compared. A new test
// that borrowed another's address would disturb its vault counts.
class TestServiceSync : public QObject {
    Q_OBJECT

private:
    // Needs m_api, so it can't be used before initTestCase has run. Calling it again with the same
    // address and another uid adds a second device to the same account, which is how the tests get
    // their pairs of devices.
    Device device(const std::string& email, const std::string& uid) const
    {
        return Device {uid, signIn(*m_api, email, uid)};
    }

    // Key is the idempotency key of the request; only the tests about repeated requests pass one.
    Reply syncAs(
        const Device& device, const std::string& vault, const Json& body, const std::string& key = {}) const
    {
        return sync(*m_api, device.tokens.accessToken, vault, body, key);
    }

    // The vault's newest event id, read by a sync that sends nothing.
    long long latestCursor(const Device& device, const std::string& vault) const
    {
        // The limit of 1 keeps the answer short. It doesn't touch latest_cursor, which reports the
        // end of the feed and not the end of the page.
        const Reply probe = syncAs(device, vault, {{"cursor", 0}, {"limit", 1}});
        // No event has the id -1, so a probe that failed can't be mistaken for a cursor such as 1
        // that a test expects.
        return probe.status == 200 ? probe.body["latest_cursor"].get<long long>() : -1;
    }

    // Returns a copy of the first match, or a JSON null if there is none. Indexing that null
    // yields null again, so a caller's comparison fails cleanly instead of crashing.
    Json findEvent(const Json& events, const std::string& type, const std::string& trackUid) const
    {
        for (const Json& event : events) {
            // Playlist events have no track_uid; value() with a default reads them as an empty
            // text where a plain lookup on a const object would not be allowed.
            if (event["type"] == type && event["payload"].value("track_uid", "") == trackUid) {
                return event;
            }
        }
        return nullptr;
    }

    // Device `owner` publishes a track of new content, serves the upload request and reports it.
    std::string publish(const Device& owner, const std::string& vault, const std::string& trackUid,
        const std::string& content, const std::string& bytes) const
    {
        // The first of two exchanges: it announces the track as held by this device and lists its
        // prefix in the inventory, which makes the service ask for the content at once. The
        // declared size stays 4 whatever the length of bytes, so callers can send contents of any
        // size.
        const Reply offered = syncAs(owner, vault,
            {{"cursor", 0}, {"limit", 1},
                {"operations", {operation("track_upsert", trackUpsert(trackUid, content, 4, true))}},
                {"inventory_sha256_prefixes", {prefixOf(content)}}});
        // Other contents of the vault may be asked for in the same answer, so the task is looked
        // up by its content id and not taken by position.
        for (const Json& task : offered.body["republish_tasks"]) {
            if (task["content_sha256"] == content) {
                const Json& intent = task["upload_intent"];
                // The headers are sent as the intent lists them, so the same code serves uploads
                // to the service and uploads straight to an object store.
                httplib::Headers headers;
                for (const auto& [name, value] : intent["headers"].items()) {
                    headers.emplace(name, value.get<std::string>());
                }
                // Reported as a device does in its next exchange (an object store's upload counts from then).
                if (m_api->putUrl(intent["upload_url"], bytes, headers).status == 200
                    && syncAs(owner, vault,
                           {{"cursor", 0}, {"limit", 1}, {"uploaded", {{{"content_sha256", content}}}},
                               {"inventory_sha256_prefixes", {prefixOf(content)}}})
                            .status
                        == 200) {
                    // The URL is returned only after both the upload and the report were answered
                    // with 200, so a non-empty result means that the content is stored and known
                    // to be ready.
                    return intent["upload_url"];
                }
            }
        }
        // An empty result stands for any failure on the way. QVERIFY can't be used in here because
        // it returns without a value, so callers wrap the call as QVERIFY(!publish(...).empty()).
        return {};
    }

private Q_SLOTS:
    // Qt Test runs this once before the other tests, and skips them all if it fails.
    void initTestCase()
    {
        // The service has to be running before its port is asked for on the next line, which is
        // also why m_api is created here and not as a plain member.
        QVERIFY(m_service.start());
        m_api = std::make_unique<Api>(m_service.port());
    }

    void vaultsBelongToTheirAccount()
    {
        const Api& api = *m_api;
        const Device owner = device("owner@example.org", "device-owner");
        const Device stranger = device("stranger@example.org", "device-stranger");
        QVERIFY(!owner.tokens.accessToken.empty() && !stranger.tokens.accessToken.empty());

        // The name is sent with blanks around it and expected back as "Home", so the service trims
        // names. The device that creates the vault becomes its primary device.
        const Reply created = api.post(
            "/v1/vaults", {{"name", " Home "}, {"sync_mode", "merge_all"}}, owner.tokens.accessToken);
        QCOMPARE(created.status, 200);
        const std::string home = created.body["id"];
        // The id must be a random UUID in lower case: the third group begins with the version
        // digit 4, the fourth with one of the variant digits 8, 9, a or b.
        QVERIFY(q(home).contains(QRegularExpression(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))));
        COMPARE_JSON(created.body["name"], "Home");
        COMPARE_JSON(created.body["sync_mode"], "merge_all");
        COMPARE_JSON(created.body["primary_device_id"], "device-owner");
        // Times are UTC with exactly three digits of milliseconds, as in 2024-05-01T10:00:00.000Z.
        QVERIFY(q(created.body["created_at"])
                    .contains(QRegularExpression(
                        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))));
        QVERIFY(created.body["updated_at"].is_string());
        const std::string work = createVault(api, owner.tokens.accessToken, "Work");

        // Every device of the account sees them, newest first; another account sees none of them.
        const Device laptop = device("owner@example.org", "device-laptop");
        const Reply listed = api.get("/v1/vaults", laptop.tokens.accessToken);
        QCOMPARE(listed.body["vaults"].size(), std::size_t(2));
        COMPARE_JSON(listed.body["vaults"][0]["id"], work);
        // The older vault comes second. The whole object is compared, so the list must describe a
        // vault with the same fields and values as the answer to its creation.
        COMPARE_JSON(listed.body["vaults"][1], created.body);
        COMPARE_JSON(
            api.get("/v1/vaults", stranger.tokens.accessToken).body, Json({{"vaults", Json::array()}}));

        // The three ids are a real vault of another account, a text that is no id, and a
        // well-formed id that was never created. The stranger gets the same answer for each, so
        // the answers don't reveal that a vault exists.
        for (const std::string& id :
            {home, std::string("not-a-vault-id"), std::string("3f1c2a64-8a6e-4c55-9a51-0c3e7f1d2b9a")}) {
            QCOMPARE(q(api.del("/v1/vaults/" + id, stranger.tokens.accessToken).code()),
                QStringLiteral("VAULT_NOT_FOUND"));
            QCOMPARE(syncAs(stranger, id, {{"cursor", 0}}).status, 404);
            QCOMPARE(
                api.get("/v1/vaults/" + id + "/tracks/t1/download-url", stranger.tokens.accessToken).status,
                404);
        }

        // A name is required and an unknown sync_mode is refused. Leaving sync_mode out is fine,
        // as vaultCreationIsIdempotent does.
        QCOMPARE(api.post("/v1/vaults", {{"sync_mode", "merge_all"}}, owner.tokens.accessToken).status, 400);
        QCOMPARE(
            api.post("/v1/vaults", {{"name", "X"}, {"sync_mode", "mirror"}}, owner.tokens.accessToken).status,
            400);

        // The laptop didn't create the vault, yet it may delete it: the right belongs to the
        // account and not to the primary device. Afterwards the vault is unknown to the owner too,
        // and a second deletion answers 404 rather than ok.
        const Reply removed = api.del("/v1/vaults/" + work, laptop.tokens.accessToken);
        QCOMPARE(removed.status, 200);
        COMPARE_JSON(removed.body, Json({{"ok", true}}));
        QCOMPARE(api.get("/v1/vaults", owner.tokens.accessToken).body["vaults"].size(), std::size_t(1));
        QCOMPARE(syncAs(owner, work, {{"cursor", 0}}).status, 404);
        QCOMPARE(api.del("/v1/vaults/" + work, owner.tokens.accessToken).status, 404);
    }

    // Repeats a creation under one Idempotency-Key and checks three things: the same body gets the
    // stored answer, a different body under that key is a conflict, and another account can use
    // the same key freely.
    void vaultCreationIsIdempotent()
    {
        const Api& api = *m_api;
        const Device owner = device("creator@example.org", "device-creator");
        const httplib::Headers key {{"Idempotency-Key", "create-1"}};
        const Reply first = api.post("/v1/vaults", {{"name", "Once"}}, owner.tokens.accessToken, key);
        const Reply again = api.post("/v1/vaults", {{"name", "Once"}}, owner.tokens.accessToken, key);
        QCOMPARE(first.status, 200);
        QCOMPARE(again.status, 200);
        // The answers are compared as text, so the repeat must carry the id and the times of the
        // first vault. The count of 1 on the next line shows that no second vault was made behind
        // an identical answer.
        QCOMPARE(q(again.text), q(first.text));
        QCOMPARE(api.get("/v1/vaults", owner.tokens.accessToken).body["vaults"].size(), std::size_t(1));
        // Same key, other name: answering with the vault "Once" would hide the change from the
        // client, so the request is refused with 409 and not replayed.
        const Reply other = api.post("/v1/vaults", {{"name", "Twice"}}, owner.tokens.accessToken, key);
        QCOMPARE(other.status, 409);
        QCOMPARE(q(other.code()), QStringLiteral("IDEMPOTENCY_KEY_REUSED"));
        // Keys belong to their account.
        const Device someone = device("someone@example.org", "device-someone");
        QCOMPARE(api.post("/v1/vaults", {{"name", "Twice"}}, someone.tokens.accessToken, key).status, 200);
    }

    // Follows one track through its life, with fixed event ids: 1 to 3 are the playlist, the track
    // and the playlist item from device A, 4 is the announcement that the content is stored, and 5
    // is the deletion by device B. The cursors in the requests below rely on this count, so an
    // extra operation in between shifts all of them.
    void twoDevicesExchangeTracksAndContent()
    {
        const Api& api = *m_api;
        const Device a = device("pair@example.org", "device-a");
        const Device b = device("pair@example.org", "device-b");
        const std::string vault = createVault(api, a.tokens.accessToken, "Shared");
        const std::string song = contentId(1);
        const std::string bytes = randomBytes(200 * 1024);

        const Json upsert = trackUpsert("track-1", song, static_cast<long long>(bytes.size()), true);
        // Three operations in one exchange. Their order matters for the checks below: events[0] is
        // the playlist, events[1] the track and events[2] the item, with the ids 1, 2 and 3.
        const Reply first = syncAs(a, vault,
            {{"cursor", 0}, {"limit", 500},
                {"operations",
                    {operation("playlist_upsert",
                         {{"playlist_uid", "list-1"}, {"name", "enc:v1:bm9uY2U=:c2VhbGVk"}}),
                        operation("track_upsert", upsert),
                        operation("playlist_item_add",
                            {{"playlist_uid", "list-1"}, {"track_uid", "track-1"},
                                {"added_at", "2024-05-01T10:00:00.000Z"}})}},
                {"inventory_sha256_prefixes", {prefixOf(song)}}});
        QCOMPARE(first.status, 200);
        // The service reports how many operations it applied and returns their events in the same
        // answer, because the device asked from cursor 0.
        COMPARE_JSON(first.body["applied_ops"], 3);
        QCOMPARE(first.body["events"].size(), std::size_t(3));
        for (int i = 0; i < 3; ++i) {
            COMPARE_JSON(first.body["events"][i]["id"], i + 1);
        }
        // The device gets its own events back: the payload as sent, plus whether the content is stored.
        Json expected = upsert;
        // storage_state is added by the service and is not part of what the device sent. Nothing
        // has been uploaded yet, so it reads "missing".
        expected["storage_state"] = "missing";
        COMPARE_JSON(first.body["events"][1]["payload"], expected);
        COMPARE_JSON(first.body["events"][0]["payload"]["name"], "enc:v1:bm9uY2U=:c2VhbGVk");
        COMPARE_JSON(first.body["next_cursor"], 3);
        COMPARE_JSON(first.body["latest_cursor"], 3);
        COMPARE_JSON(first.body["has_more_events"], false);
        COMPARE_JSON(first.body["uploaded_ready"], Json::array());
        COMPARE_JSON(first.body["download_urls"], Json::array());
        // Device A said that it holds the content and the service has none of it, so A is asked to
        // upload it in the same answer.
        QCOMPARE(first.body["republish_tasks"].size(), std::size_t(1));
        const Json task = first.body["republish_tasks"][0];
        COMPARE_JSON(task["content_sha256"], song);
        COMPARE_JSON(task["upload_intent"]["object_key"], vault + "/" + song);
        const std::string uploadUrl = task["upload_intent"]["upload_url"];
        // With an object store the upload URL leads to the store; otherwise it leads to the
        // service's own blob address and continues with a query. The check after this one covers
        // the object key for both cases.
        QVERIFY(q(uploadUrl).startsWith(
            q(directBlobs() ? m_service.blobOrigin() + "/"
                            : m_service.baseUrl() + "/v1/blobs/" + vault + "/" + song + "?")));
        QVERIFY(q(uploadUrl).contains(q(vault + "/" + song)));

        // Device B has not synced yet: it is told the content is on its way, not offered it.
        const Reply early = syncAs(b, vault, {{"cursor", 3}, {"want_downloads", {song}}});
        COMPARE_JSON(early.body["download_statuses"],
            Json::array(
                {{{"content_sha256", song}, {"status", "pending_upload"}, {"retry_after_seconds", 20}}}));
        COMPARE_JSON(early.body["republish_tasks"], Json::array());

        // The intent's headers go along with the upload unchanged, as in publish().
        httplib::Headers headers;
        for (const auto& [name, value] : task["upload_intent"]["headers"].items()) {
            headers.emplace(name, value.get<std::string>());
        }
        const Reply uploaded = api.putUrl(uploadUrl, bytes, headers);
        QCOMPARE(uploaded.status, 200);

        // The upload itself made the content ready; the report confirms it, and the tracks of the content
        // get one "track_storage_ready" event however often it is reported.
        const Reply confirmed = syncAs(a, vault, {{"cursor", 3}, {"uploaded", {{{"content_sha256", song}}}}});
        COMPARE_JSON(confirmed.body["uploaded_ready"], Json::array({song}));
        COMPARE_JSON(confirmed.body["events"],
            Json::array({{{"id", 4}, {"type", "track_storage_ready"},
                {"payload", {{"track_uid", "track-1"}, {"content_sha256", song}}}}}));
        COMPARE_JSON(confirmed.body["republish_tasks"], Json::array());
        // Reporting the same upload again still answers that the content is ready, but
        // latest_cursor stays at 4: no second announcement was written.
        const Reply repeated = syncAs(a, vault, {{"cursor", 4}, {"uploaded", {{{"content_sha256", song}}}}});
        COMPARE_JSON(repeated.body["uploaded_ready"], Json::array({song}));
        COMPARE_JSON(repeated.body["latest_cursor"], 4);

        // An id that no track of the vault refers to. Each wanted id is answered in one of two
        // lists: song goes to download_urls, unknown goes to download_statuses as "missing" with a
        // longer wait of 60 seconds.
        const std::string unknown = contentId(2);
        const Reply received = syncAs(b, vault, {{"cursor", 0}, {"want_downloads", {song, unknown}}});
        QCOMPARE(received.status, 200);
        QCOMPARE(received.body["events"].size(), std::size_t(4));
        // This is event 2 again, which device A received with storage_state "missing". Now it
        // reads "ready", so the state is worked out when the event is read and not frozen when it
        // is written.
        COMPARE_JSON(
            findEvent(received.body["events"], "track_upsert", "track-1")["payload"]["storage_state"],
            "ready");
        QCOMPARE(received.body["download_urls"].size(), std::size_t(1));
        const Json offer = received.body["download_urls"][0];
        COMPARE_JSON(offer["content_sha256"], song);
        COMPARE_JSON(offer["status"], "ready");
        // The path and the metadata let the device store and describe the file without a further
        // request. The ciphertext and nonce must be exactly those of the track_upsert.
        COMPARE_JSON(offer["relative_path"], "encrypted/" + song);
        COMPARE_JSON(offer["metadata_ciphertext"], upsert["metadata_ciphertext"]);
        COMPARE_JSON(offer["metadata_nonce"], upsert["metadata_nonce"]);
        // The link holds for 900 seconds.
        COMPARE_JSON(offer["expires_in"], 900);
        COMPARE_JSON(received.body["download_statuses"],
            Json::array({{{"content_sha256", unknown}, {"status", "missing"}, {"retry_after_seconds", 60}}}));

        const Reply downloaded = api.getUrl(offer["download_url"]);
        QCOMPARE(downloaded.status, 200);
        // Compared with QVERIFY so that a failure doesn't print 200 KiB of random bytes.
        QVERIFY(downloaded.text == bytes);

        // The second way to a download: one track by its uid, without an exchange. It leads to the
        // same bytes, and an unknown track gives 404.
        const Reply single
            = api.get("/v1/vaults/" + vault + "/tracks/track-1/download-url", b.tokens.accessToken);
        QCOMPARE(single.status, 200);
        COMPARE_JSON(single.body["relative_path"], "encrypted/" + song);
        QVERIFY(api.getUrl(single.body["download_url"]).text == bytes);
        QCOMPARE(api.get("/v1/vaults/" + vault + "/tracks/no-such-track/download-url", b.tokens.accessToken)
                     .status,
            404);

        // A deleted track offers nothing any more.
        QCOMPARE(syncAs(b, vault, {{"operations", {operation("track_delete", {{"track_uid", "track-1"}})}}})
                     .status,
            200);
        QCOMPARE(api.get("/v1/vaults/" + vault + "/tracks/track-1/download-url", b.tokens.accessToken).status,
            404);
        // The bytes were uploaded and never removed by the test, but with its only track deleted
        // the content counts as "missing" for whoever asks.
        COMPARE_JSON(syncAs(b, vault, {{"cursor", 5}, {"want_downloads", {song}}})
                         .body["download_statuses"][0]["status"],
            "missing");
    }

    // Sends one exchange twice under "key-1" and checks by the cursor that it was applied once.
    // The operations themselves are not compared: the same body under "key-2" is applied again and
    // becomes event 2.
    void repeatedRequestGetsTheFirstAnswer()
    {
        const Device a = device("retry@example.org", "device-retry");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Retries");
        const Json body {{"cursor", 0},
            {"operations", {operation("playlist_upsert", {{"playlist_uid", "p1"}, {"name", "x"}})}}};
        const Reply first = syncAs(a, vault, body, "key-1");
        const Reply again = syncAs(a, vault, body, "key-1");
        QCOMPARE(first.status, 200);
        QCOMPARE(q(again.text), q(first.text));
        // The answer alone doesn't prove that the repeat was harmless. The feed does: it still
        // ends at event 1.
        QCOMPARE(latestCursor(a, vault), 1LL);

        // Only the cursor differs, and that is enough to make it another request. It is refused
        // with 409 and the feed stays at 1.
        Json changed = body;
        changed["cursor"] = 1;
        const Reply conflict = syncAs(a, vault, changed, "key-1");
        QCOMPARE(conflict.status, 409);
        QCOMPARE(q(conflict.code()), QStringLiteral("IDEMPOTENCY_KEY_REUSED"));
        QCOMPARE(latestCursor(a, vault), 1LL);
        // Another key is another request.
        QCOMPARE(syncAs(a, vault, body, "key-2").body["latest_cursor"].get<int>(), 2);
    }

    // Five events read with a limit of 2 give the pages 1-2, 3-4 and 5. has_more_events is true,
    // true and then false, and each page starts from the next_cursor of the one before.
    void eventsComeInPagesOfTheLimit()
    {
        const Device a = device("pages@example.org", "device-pages");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Pages");
        Json operations = Json::array();
        for (int i = 1; i <= 5; ++i) {
            operations.push_back(operation("playlist_upsert", {{"playlist_uid", "p" + std::to_string(i)}}));
        }
        // The limit bounds the events in the answer and not the operations: all five are applied
        // although only one event may come back.
        QCOMPARE(syncAs(a, vault, {{"cursor", 0}, {"limit", 1}, {"operations", operations}}).status, 200);

        long long cursor = 0;
        std::vector<long long> ids;
        std::vector<bool> more;
        // The number of pages is fixed, so a has_more_events that never turned false would fail
        // the comparison below instead of looping for ever.
        for (int page = 0; page < 3; ++page) {
            const Reply reply = syncAs(a, vault, {{"cursor", cursor}, {"limit", 2}});
            QCOMPARE(reply.status, 200);
            QVERIFY(reply.body["events"].size() <= 2);
            for (const Json& event : reply.body["events"]) {
                ids.push_back(event["id"]);
            }
            COMPARE_JSON(reply.body["latest_cursor"], 5);
            cursor = reply.body["next_cursor"];
            more.push_back(reply.body["has_more_events"]);
        }
        QCOMPARE(ids, (std::vector<long long> {1, 2, 3, 4, 5}));
        QCOMPARE(more, (std::vector<bool> {true, true, false}));
        // Asking again at the end gives an empty page whose next_cursor stays at 5, so a device
        // that polls keeps its place in the feed.
        const Reply end = syncAs(a, vault, {{"cursor", cursor}, {"limit", 2}});
        COMPARE_JSON(end.body["events"], Json::array());
        COMPARE_JSON(end.body["next_cursor"], 5);
        COMPARE_JSON(end.body["has_more_events"], false);
    }

    // Events of one exchange are stored together (one statement on PostgreSQL): every character of a
    // payload comes back as it was sent, whatever the quoting of the batch, in order, with tracks of and
    // without content side by side.
    void payloadsComeBackAsTheyWereSent()
    {
        const Device a = device("payloads@example.org", "device-payloads");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Payloads");
        // 64 letters c are a well-formed content id, as c is a hex digit.
        const std::string content(64, 'c');
        // A track without any content id, placed between operations that have one or need none, so
        // that an absent value in the middle of a batch is covered.
        Json bare = trackUpsert("t-bare", content, 4, false);
        bare.erase("content_sha256");
        // Quotes, backslashes, braces and the word NULL all have a meaning in PostgreSQL's array
        // literals, and '' is an escaped quote in an SQL string. A fault in quoting would change a
        // value here, or turn the uid "NULL" into no value at all.
        const Json operations = Json::array({
            operation("playlist_upsert",
                {{"playlist_uid", "p\\\"1"}, {"name", "a \"quoted\" \\ back\\slash, {braces} NULL"}}),
            operation("track_upsert", trackUpsert("t-content", content, 4, true)),
            operation("track_upsert", bare),
            operation("playlist_upsert", {{"playlist_uid", "NULL"}, {"name", "\u00e9t\u00e9 \u266b ''"}}),
        });
        // Written and read in two requests: what is compared below has been through the database
        // and is not an echo of the request.
        QCOMPARE(syncAs(a, vault, {{"cursor", 0}, {"limit", 1}, {"operations", operations}}).status, 200);
        const Reply reply = syncAs(a, vault, {{"cursor", 0}, {"limit", 10}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body["events"].size(), operations.size());
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const Json& event = reply.body["events"][i];
            // The id is the position plus one, so this also proves that the batch was stored in
            // the order in which it was sent.
            COMPARE_JSON(event["id"], i + 1);
            COMPARE_JSON(event["type"], operations[i]["type"]);
            Json payload = event["payload"];
            // The service adds this field to tracks; it was not in the operation. Erasing it from
            // a playlist payload, which doesn't have it, does nothing.
            payload.erase("storage_state");
            COMPARE_JSON(payload, operations[i]["payload"]);
        }
    }

    // One row for each fault. Apart from "operations not a list", the rows hold a correct
    // operation as well, so a service that applied operations while still reading the request
    // would be caught by the moved cursor. A new row should keep a VALID in front of its fault.
    void badInputAppliesNothing_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        // Bodies are written with ' for " (moc cannot read raw strings). VALID stands for a correct operation
        // placed before the fault: it must not be applied either.
        const auto row = [](const char* name, const std::string& body, int status = 400,
                             const char* code = "INVALID_REQUEST") {
            // Every apostrophe becomes a double quote, so a row can't contain a real apostrophe.
            // VALID is filled in later by the test itself, after this replacement, and is not
            // affected by it.
            QTest::newRow(name) << QByteArray::fromStdString(body).replace('\'', '"') << status
                                << QByteArray(code);
        };
        row("malformed JSON", "{'operations': [VALID", 400, "INVALID_JSON");
        // This is correct JSON, but a request has to be an object. It is answered with
        // INVALID_JSON like text that can't be parsed, and not with INVALID_REQUEST.
        row("not an object", "[VALID]", 400, "INVALID_JSON");
        row("cursor as text", "{'cursor': '5', 'operations': [VALID]}");
        row("negative cursor", "{'cursor': -1, 'operations': [VALID]}");
        row("fractional limit", "{'limit': 2.5, 'operations': [VALID]}");
        row("zero limit", "{'limit': 0, 'operations': [VALID]}");
        // A single operation given where a list of them is expected.
        row("operations not a list", "{'operations': {'type': 'track_delete'}}");
        row("operation without payload", "{'operations': [VALID, {'type': 'track_delete'}]}");
        row("unknown operation type", "{'operations': [VALID, {'type': 'track_rename', 'payload': {}}]}");
        row("track uid not text",
            "{'operations': [VALID, {'type': 'track_upsert', 'payload': {'track_uid': 5}}]}");
        // A uid of one blank counts as empty.
        row("empty track uid",
            "{'operations': [VALID, {'type': 'track_delete', 'payload': {'track_uid': ' '}}]}");
        row("track uid with a NUL",
            "{'operations': [VALID, {'type': 'track_delete', 'payload': {'track_uid': 'a\\u0000b'}}]}");
        row("size as text",
            "{'operations': [VALID, {'type': 'track_upsert', 'payload': {'track_uid': 't', 'size_bytes': "
            "'10'}}]}");
        row("negative size",
            "{'operations': [VALID, {'type': 'track_upsert', 'payload': {'track_uid': 't', 'size_bytes': "
            "-1}}]}");
        row("content id not hex",
            "{'operations': [VALID, {'type': 'track_upsert', 'payload': {'track_uid': 't', 'content_sha256': "
            "'xyz'}}]}");
        row("local file flag as text",
            "{'operations': [VALID, {'type': 'track_upsert', 'payload': {'track_uid': 't', 'has_local_file': "
            "'yes'}}]}");
        row("playlist item without track",
            "{'operations': [VALID, {'type': 'playlist_item_add', 'payload': {'playlist_uid': 'p'}}]}");
        row("short inventory prefix", "{'operations': [VALID], 'inventory_sha256_prefixes': ['abc']}");
        row("wanted id not text", "{'operations': [VALID], 'want_downloads': [1]}");
        // The id itself is well formed; the fault is that uploaded must hold objects with a
        // content_sha256 and not bare ids.
        row("uploaded not objects", "{'operations': [VALID], 'uploaded': ['" + contentId(5) + "']}");
        // A text shaped like a path must be refused as a content id before anything is looked up
        // with it.
        row("failure not a content id", "{'operations': [VALID], 'download_failures': ['../../x']}");

        // Joins copies with commas and no comma at the end: repeated("VALID", 3) gives
        // VALID,VALID,VALID.
        const auto repeated = [](const std::string& item, int count) {
            std::string list;
            for (int i = 0; i < count; ++i) {
                list += (i > 0 ? "," : "") + item;
            }
            return list;
        };
        // Here and in the next two rows each element is fine by itself, so only the number of them
        // can be the reason for the refusal. The elements are all equal, which shows that
        // duplicates count towards the bound.
        row("501 operations", "{'operations': [" + repeated("VALID", 501) + "]}");
        row("4001 inventory prefixes",
            "{'operations': [VALID], 'inventory_sha256_prefixes': [" + repeated("'0123456789ab'", 4001)
                + "]}");
        row("101 wanted downloads",
            "{'operations': [VALID], 'want_downloads': [" + repeated("\"" + contentId(6) + "\"", 101) + "]}");
        // The brackets are balanced and stand in a field the service has no use for. The depth
        // alone is refused, and already as INVALID_JSON, before any field is checked.
        row("deep nesting",
            "{'operations': [VALID], 'x': " + std::string(40, '[') + std::string(40, ']') + "}", 400,
            "INVALID_JSON");
    }

    // Runs once for each row of the table above. It compares the end of the feed before and after
    // the request, so a row fails if any part of its body was applied, even when the status is
    // right.
    void badInputAppliesNothing()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        // Created by the first row and kept for the others, so that the rows share one sign-in and
        // one vault. This works because no row may change the vault.
        if (!m_badInput) {
            m_badInput = std::make_unique<Device>(device("careless@example.org", "device-careless"));
            m_badInputVault = createVault(*m_api, m_badInput->tokens.accessToken, "Bad input");
        }
        const long long before = latestCursor(*m_badInput, m_badInputVault);
        // Dumped as text, because the rows are text that may not be valid JSON and so can't be put
        // together as JSON objects.
        const std::string valid
            = operation("track_upsert", trackUpsert("t-valid", contentId(9), 10, true)).dump();
        std::string text = body.toStdString();
        // The search goes on behind the inserted text and never looks inside it, so the loop ends
        // whatever the operation contains. In the row with 501 operations it runs 501 times.
        for (auto at = text.find("VALID"); at != std::string::npos;
             at = text.find("VALID", at + valid.size())) {
            text.replace(at, 5, valid);
        }
        const Reply reply = m_api->postText(
            "/v1/vaults/" + m_badInputVault + "/sync", text, m_badInput->tokens.accessToken);
        QCOMPARE(reply.status, status);
        QCOMPARE(QByteArray::fromStdString(reply.code()), code);
        // Besides the code, an error answer carries a message for people.
        QVERIFY(reply.body["error"].is_string());
        QCOMPARE(latestCursor(*m_badInput, m_badInputVault), before);
    }

    // Writes the requests by hand, since an HTTP library would add a correct length itself. A body
    // without Content-Length is refused with 411, also when it is chunked. 12abc must not be read
    // as 12. The last length is 9 MiB (9437184), of which only one byte is sent: an answer can
    // come only if the service doesn't wait for the rest.
    void lengthAndEncodingAreChecked()
    {
        const int port = m_service.port();
        QCOMPARE(statusLineOf(port, "POST /v1/auth/email/request HTTP/1.1\r\nHost: x\r\n\r\n"),
            std::string("HTTP/1.1 411 Length Required"));
        QCOMPARE(statusLineOf(port,
                     "POST /v1/auth/email/request HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\n{\"a\":\r\n0\r\n\r\n"),
            std::string("HTTP/1.1 411 Length Required"));
        QCOMPARE(statusLineOf(port,
                     "POST /v1/auth/email/request HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n"),
            std::string("HTTP/1.1 400 Bad Request"));
        // A JSON body over 8 MiB is refused before it is read.
        QCOMPARE(statusLineOf(port,
                     "POST /v1/auth/email/request HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n{"),
            std::string("HTTP/1.1 413 Payload Too Large"));
        // The service still serves.
        QCOMPARE(m_api->get("/v1/info").status, 200);
    }

    // Paths that are not exactly a vault id, a slash and a content id in lower-case hex. The ids
    // themselves are well formed, so in each row only the named fault is left to refuse.
    void blobKeysAreCheckedStrictly_data()
    {
        QTest::addColumn<QByteArray>("path");
        const QByteArray vault = "3f1c2a64-8a6e-4c55-9a51-0c3e7f1d2b9a";
        const QByteArray content = QByteArray::fromStdString(contentId(3));
        QTest::newRow("parent folders") << QByteArray("/v1/blobs/../../server_secret");
        // The same folders with dots and slashes percent-encoded, which only show after decoding.
        // A check made on the undecoded path would miss them.
        QTest::newRow("encoded parent folders") << QByteArray("/v1/blobs/%2e%2e%2f%2e%2e%2fserver_secret");
        QTest::newRow("parent inside a key") << "/v1/blobs/" + vault + "/../../sync.db";
        QTest::newRow("absolute path") << QByteArray("/v1/blobs//etc/passwd");
        QTest::newRow("upper-case content id") << "/v1/blobs/" + vault + "/" + content.toUpper();
        QTest::newRow("no content id") << "/v1/blobs/" + vault + "/";
        QTest::newRow("trailing slash") << "/v1/blobs/" + vault + "/" + content + "/";
        QTest::newRow("vault only") << "/v1/blobs/" + vault;
        // 63 digits and one encoded byte decode to 64 characters, the right length for a content
        // id, so counting characters is not enough to refuse it.
        QTest::newRow("nul byte") << "/v1/blobs/" + vault + "/" + content.left(63) + "%00";
        // Seven characters of backslashes and dots with 58 digits are as long as a slash with 64
        // digits, 65 in both cases. Only a check of the characters themselves finds the fault.
        QTest::newRow("backslashes") << "/v1/blobs/" + vault + "\\..\\..\\" + content.left(58);
    }

    void blobKeysAreCheckedStrictly()
    {
        QFETCH(QByteArray, path);
        // The time is far ahead and the signature is made up. A proper key with a wrong signature
        // would be answered with 403.
        const std::string query = "?expires=9999999999&signature=AAAA";
        for (const char* method : {"GET", "PUT"}) {
            const Reply reply = m_api->raw(method, path.toStdString() + query,
                method == std::string("PUT") ? "bytes" : "", {{"Content-Type", "application/octet-stream"}});
            // 403 is not accepted here: the key must be refused for its form, before the signature
            // is looked at.
            QVERIFY2(reply.status == 400 || reply.status == 404, method);
            QVERIFY2(reply.body["error"].is_string(), method);
        }
        // A refusal must also leave nothing behind, so the PUT of the row with sync.db may not
        // have created that file under the data folder.
        QVERIFY(!QFile::exists(m_service.dataDir() + QStringLiteral("/data/tmp/sync.db")));
        QCOMPARE(m_api->get("/v1/info").status, 200);
    }

    // Takes one valid upload URL apart and changes one piece at a time: no query, another
    // signature, a later time, another method, another object. Each must be refused with 403, and
    // the untouched URL must still work at the end.
    void blobUrlsAreSigned()
    {
        // The two kinds of store sign their URLs in different forms, so each has its own test.
        // Returning right after the call also means that a failure in there has no further steps
        // here to skip.
        if (directBlobs()) {
            objectStoreUrlsAreSigned();
            return;
        }
        const Device a = device("signer@example.org", "device-signer");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Signed");
        const std::string song = contentId(11);
        const std::string other = contentId(12);
        const Reply offered = syncAs(a, vault,
            {{"operations",
                {operation("track_upsert", trackUpsert("t1", song, 4, true)),
                    operation("track_upsert", trackUpsert("t2", other, 4, true))}}});
        const std::string putUrl = offered.body["republish_tasks"][0]["upload_intent"]["upload_url"];
        const std::string otherPutUrl = offered.body["republish_tasks"][1]["upload_intent"]["upload_url"];
        // Guards the assumption that the first task belongs to the first track. If the order
        // changed, the cases below would mix up the two objects.
        QVERIFY(putUrl.find(song) != std::string::npos);
        const std::string path = pathOf(putUrl);
        const std::string key = path.substr(0, path.find('?'));
        const std::string query = path.substr(path.find('?'));
        // 10 is the length of "signature=". The signature is the last parameter, so the rest of
        // the query belongs to it.
        const std::string signature = query.substr(query.find("signature=") + 10);
        // 8 is the length of "expires=". In "?expires=1700&signature=ab" the name starts at 1 and
        // the & is at 13, so 13 - 1 - 8 = 4 characters are taken from position 9: 1700.
        const std::string expires
            = query.substr(query.find("expires=") + 8, query.find('&') - query.find("expires=") - 8);

        // The code is checked as well as the status, so that a 403 given for another reason
        // doesn't pass.
        const auto refused = [&](const std::string& method, const std::string& target) {
            const Reply reply
                = m_api->raw(method, target, method == "PUT" ? "data" : "", {{"Content-Type", "x"}});
            return reply.status == 403 && reply.code() == "SIGNATURE_INVALID";
        };
        QVERIFY(refused("PUT", key));
        // Dropping the first character and adding one at the end keeps the length, so the
        // signature is refused for its value.
        QVERIFY(refused("PUT", key + "?expires=" + expires + "&signature=" + signature.substr(1) + "A"));
        // One hour more with the old signature: the time must be part of what is signed, or anyone
        // with a link could extend it.
        QVERIFY(refused("PUT",
            key + "?expires=" + std::to_string(std::stoll(expires) + 3600) + "&signature=" + signature));
        // A signature holds for its method and its object only.
        QVERIFY(refused("GET", path));
        // The second object's key with the first object's query. Both URLs are genuine, only the
        // combination is not.
        const std::string otherKey = pathOf(otherPutUrl).substr(0, pathOf(otherPutUrl).find('?'));
        QVERIFY(refused("PUT", otherKey + query));
        // Shows that the refusals above came from the changes made, and that failed attempts don't
        // use up the URL.
        QCOMPARE(m_api->putUrl(putUrl, "data").status, 200);
    }

private:
    // The object store's URLs (Signature Version 4, query form) hold for their method, object and time only;
    // the store refuses anything else with 403.
    void objectStoreUrlsAreSigned()
    {
        // Not a slot, so Qt Test doesn't run it by itself; blobUrlsAreSigned calls it. Only one of
        // the two bodies runs, so both can use the same address and content ids.
        const Device a = device("signer@example.org", "device-signer");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Signed");
        const std::string song = contentId(11);
        const std::string other = contentId(12);
        const Reply offered = syncAs(a, vault,
            {{"operations",
                {operation("track_upsert", trackUpsert("t1", song, 4, true)),
                    operation("track_upsert", trackUpsert("t2", other, 4, true))}}});
        const std::string putUrl = offered.body["republish_tasks"][0]["upload_intent"]["upload_url"];
        const std::string otherPutUrl = offered.body["republish_tasks"][1]["upload_intent"]["upload_url"];
        QVERIFY(putUrl.find(song) != std::string::npos);
        // The & right after host makes sure that no other header is in the signed list.
        QVERIFY(putUrl.find("X-Amz-SignedHeaders=host&") != std::string::npos);
        const std::string key = putUrl.substr(0, putUrl.find('?'));
        const std::string query = putUrl.substr(putUrl.find('?'));
        // Works on a copy and replaces the first match. The text to replace must be present:
        // find() would otherwise give npos, and replace() throws for that position.
        const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
            return text.replace(text.find(from), from.size(), to);
        };
        // These answers come from the object store and not from the service, so there is no
        // service error code to compare, only the status.
        const auto refused = [&](const std::string& method, const std::string& url) {
            const Reply reply = method == "PUT" ? m_api->putUrl(url, "data") : m_api->getUrl(url);
            return reply.status == 403;
        };
        QVERIFY(refused("PUT", key));
        // 16 is the length of "X-Amz-Signature=". The signature is the last parameter, so
        // everything behind the name is taken.
        const std::string signature = query.substr(query.find("X-Amz-Signature=") + 16);
        // 64 digits, as many as a genuine signature has, so the length gives nothing away and the
        // value itself must be checked.
        QVERIFY(refused("PUT", key + replaced(query, signature, std::string(64, '0'))));
        // Ten times the lifetime with the old signature must be refused, as the lifetime is signed
        // too.
        QVERIFY(refused("PUT", key + replaced(query, "X-Amz-Expires=900", "X-Amz-Expires=9000")));
        // A signature holds for its method and its object only.
        QVERIFY(refused("GET", putUrl));
        QVERIFY(refused("PUT", otherPutUrl.substr(0, otherPutUrl.find('?')) + query));
        // Any other header may go with it (only the host is signed), as the player sends its own.
        QCOMPARE(
            m_api->putUrl(putUrl, "data", {{"Content-Type", "application/octet-stream"}, {"X-Extra", "1"}})
                .status,
            200);
    }

private Q_SLOTS:

    // Sends three uploads and then three downloads through one client. On a kept connection the
    // next request starts where the last body ended, so a service that left part of a body unread
    // would take the rest of it for a request.
    void oneConnectionCarriesSeveralUploads()
    {
        const Device a = device("keepalive@example.org", "device-k");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Kept alive");
        const std::vector<std::string> songs {contentId(61), contentId(62), contentId(63)};
        Json operations = Json::array();
        for (const std::string& song : songs) {
            operations.push_back(
                operation("track_upsert", trackUpsert("t-" + song.substr(0, 6), song, 10, true)));
        }
        const Reply offered = syncAs(a, vault, {{"operations", operations}});
        QCOMPARE(offered.body["republish_tasks"].size(), songs.size());
        // Built from the first URL and used for all the others: the three URLs lead to the same
        // host.
        const auto client = Api::clientFor(
            offered.body["republish_tasks"][0]["upload_intent"]["upload_url"].get<std::string>());
        client->set_keep_alive(true);
        std::vector<std::string> sent;
        // The order of the tasks need not be that of songs. sent[i] is what was uploaded for task
        // i, and the wanted ids below are collected in the order of the tasks as well, so both
        // lists match by position.
        for (std::size_t i = 0; i < songs.size(); ++i) {
            // Sizes around the piece the library reads with the headers, and well beyond it.
            sent.push_back(randomBytes(i == 0 ? 100 : i == 1 ? 4096 : 2 * 1024 * 1024 + 17));
            const auto put = client->Put(
                pathOf(offered.body["republish_tasks"][i]["upload_intent"]["upload_url"]).c_str(),
                sent.back(), "application/octet-stream");
            QVERIFY(put);
            QCOMPARE(put->status, 200);
        }
        Json wantedIds = Json::array();
        Json uploaded = Json::array();
        for (const Json& task : offered.body["republish_tasks"]) {
            wantedIds.push_back(task["content_sha256"]);
            uploaded.push_back({{"content_sha256", task["content_sha256"]}});
        }
        // Report and wish go in one exchange, and the URLs are offered in its answer: the reported
        // uploads take effect before the wishes are answered.
        const Reply wanted = syncAs(a, vault, {{"uploaded", uploaded}, {"want_downloads", wantedIds}});
        QCOMPARE(wanted.body["download_urls"].size(), std::size_t(3));
        for (std::size_t i = 0; i < 3; ++i) {
            const auto got = client->Get(pathOf(wanted.body["download_urls"][i]["download_url"]).c_str());
            QVERIFY(got);
            QVERIFY(got->body == sent[i]);
        }
    }

    // Device A holds a content, B wants it, and one byte of the stored copy is changed in between.
    // The content must go back to waiting for an upload, only A may be asked for it, and B gets it
    // once A has uploaded it again.
    void alteredBlobIsNotServedAndComesBackFromADevice()
    {
        const Api& api = *m_api;
        const Device a = device("damage@example.org", "device-holder");
        const Device b = device("damage@example.org", "device-reader");
        const std::string vault = createVault(api, a.tokens.accessToken, "Damage");
        const std::string song = contentId(21);
        const std::string bytes = randomBytes(64 * 1024);
        QVERIFY(!publish(a, vault, "t1", song, bytes).empty());

        // The URL is fetched while the blob is still whole, so the later refusal is due to the
        // blob and not to a link that was never offered.
        const Reply offered = syncAs(b, vault, {{"cursor", 0}, {"want_downloads", {song}}});
        const std::string downloadUrl = offered.body["download_urls"][0]["download_url"];
        {
            // Opened for reading and writing, which keeps the content. One byte is replaced at
            // offset 1000 and the size stays at 64 KiB, so a check of the size wouldn't notice.
            // The block ends before the request so that the file is closed and the change written
            // out.
            QFile blob(m_service.blobFile(vault, song));
            QVERIFY(blob.open(QIODevice::ReadWrite));
            blob.seek(1000);
            blob.write("X");
        }
        const Reply damaged = api.getUrl(downloadUrl);
        // Stays empty when the service stores the blobs itself, because it notices the damage
        // while serving and needs no report from the device.
        Json reported = Json::array();
        if (directBlobs()) {
            // The object store serves what it holds; the device finds it does not open and says so, and
            // the service reads the object back and finds it is not the one recorded.
            QCOMPARE(damaged.status, 200);
            QVERIFY(damaged.text != bytes);
            reported.push_back(song);
        } else {
            // The service refuses the blob and also removes it, so that it can't be offered again
            // before a fresh upload.
            QCOMPARE(damaged.status, 404);
            QCOMPARE(q(damaged.code()), QStringLiteral("BLOB_NOT_FOUND"));
            QVERIFY(m_service.blobFile(vault, song).isEmpty());
        }

        // Whichever way the damage was found, the result is the same from here on: the stored copy
        // is gone and B is told that an upload is pending.
        const Reply waiting
            = syncAs(b, vault, {{"cursor", 0}, {"want_downloads", {song}}, {"download_failures", reported}});
        QVERIFY(m_service.blobFile(vault, song).isEmpty());
        COMPARE_JSON(waiting.body["download_statuses"][0]["status"], "pending_upload");
        // Only the device that holds the content is asked for it.
        COMPARE_JSON(waiting.body["republish_tasks"], Json::array());
        // A lists the prefix in its inventory and so shows that it still holds the content, which
        // makes it the one to ask.
        const Reply asked
            = syncAs(a, vault, {{"cursor", 0}, {"inventory_sha256_prefixes", {prefixOf(song)}}});
        QCOMPARE(asked.body["republish_tasks"].size(), std::size_t(1));
        // Other random bytes under the same content id. The upload is accepted, so the service
        // doesn't compare the bytes with the id, and B receiving exactly these proves that the old
        // copy is not served any more.
        const std::string fresh = randomBytes(64 * 1024);
        QCOMPARE(
            api.putUrl(asked.body["republish_tasks"][0]["upload_intent"]["upload_url"], fresh).status, 200);
        QCOMPARE(
            syncAs(a, vault,
                {{"uploaded", {{{"content_sha256", song}}}}, {"inventory_sha256_prefixes", {prefixOf(song)}}})
                .status,
            200);

        // Reads the feed from the start, so its last event is the newest one.
        const Reply again = syncAs(b, vault, {{"cursor", 0}, {"want_downloads", {song}}});
        QCOMPARE(again.body["download_urls"].size(), std::size_t(1));
        QVERIFY(api.getUrl(again.body["download_urls"][0]["download_url"]).text == fresh);
        // The content became ready again, so its tracks are announced again.
        QCOMPARE(again.body["events"].back()["type"].get<std::string>(), std::string("track_storage_ready"));
    }

    // B reports two contents as failed, but only one is really gone. The service looks for itself:
    // the intact one is offered as before, and only the lost one is asked for again.
    void reportedDownloadFailureStartsTheRepair()
    {
        const Api& api = *m_api;
        const Device a = device("repair@example.org", "device-holder");
        const Device b = device("repair@example.org", "device-reader");
        const std::string vault = createVault(api, a.tokens.accessToken, "Repair");
        const std::string intact = contentId(31);
        const std::string lost = contentId(32);
        QVERIFY(!publish(a, vault, "t1", intact, "intact bytes").empty());
        QVERIFY(!publish(a, vault, "t2", lost, "lost bytes").empty());
        // Removes the blob behind the service's back, so until the report arrives its records
        // still say that the content is stored.
        QVERIFY(m_service.removeBlob(vault, lost));

        // The failures are handled before the wishes of the same exchange, as the answer already
        // shows "pending_upload" for the lost content and not a dead link.
        const Reply reported = syncAs(b, vault,
            {{"cursor", 0}, {"want_downloads", {intact, lost}}, {"download_failures", {intact, lost}}});
        QCOMPARE(reported.status, 200);
        // A failure the service cannot confirm changes nothing; a missing blob is asked for again.
        QCOMPARE(reported.body["download_urls"].size(), std::size_t(1));
        COMPARE_JSON(reported.body["download_urls"][0]["content_sha256"], intact);
        COMPARE_JSON(reported.body["download_statuses"],
            Json::array(
                {{{"content_sha256", lost}, {"status", "pending_upload"}, {"retry_after_seconds", 20}}}));
        // A holds both contents and lists both, yet it is asked for the lost one alone.
        const Reply asked = syncAs(
            a, vault, {{"cursor", 0}, {"inventory_sha256_prefixes", {prefixOf(intact), prefixOf(lost)}}});
        QCOMPARE(asked.body["republish_tasks"].size(), std::size_t(1));
        COMPARE_JSON(asked.body["republish_tasks"][0]["content_sha256"], lost);
    }

    // Follows one content from having no holder, to a device that holds it, and back. Unlike
    // "missing", which is the answer for an id without a track, "unrecoverable" means that a track
    // wants the content and no device has it.
    void contentNobodyHoldsIsUnrecoverable()
    {
        // This instance reports such content at once (--unrecoverable-after 0).
        const Device a = device("gone@example.org", "device-a");
        const Device b = device("gone@example.org", "device-b");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Gone");
        const std::string song = contentId(41);
        // The last argument is false: A knows the track but doesn't have its file, so no upload
        // can be expected from anyone.
        QCOMPARE(
            syncAs(a, vault, {{"operations", {operation("track_upsert", trackUpsert("t1", song, 9, false))}}})
                .status,
            200);
        const Reply lost = syncAs(b, vault, {{"want_downloads", {song}}});
        COMPARE_JSON(lost.body["download_statuses"],
            Json::array(
                {{{"content_sha256", song}, {"status", "unrecoverable"}, {"retry_after_seconds", 3600}}}));

        // The inventory alone, without any operation, makes A a holder. It is asked for the upload
        // at once, and B's answer changes to "pending_upload".
        const Reply found = syncAs(a, vault, {{"inventory_sha256_prefixes", {prefixOf(song)}}});
        QCOMPARE(found.body["republish_tasks"].size(), std::size_t(1));
        COMPARE_JSON(syncAs(b, vault, {{"want_downloads", {song}}}).body["download_statuses"][0]["status"],
            "pending_upload");
        // A complete inventory without it: the device no longer holds it.
        QCOMPARE(syncAs(a, vault, {{"inventory_sha256_prefixes", {prefixOf(contentId(42))}}})
                     .body["republish_tasks"]
                     .size(),
            std::size_t(0));
        COMPARE_JSON(syncAs(b, vault, {{"want_downloads", {song}}}).body["download_statuses"][0]["status"],
            "unrecoverable");
    }

    // Ten contents are waiting. The test checks who is asked for which of them, in which order,
    // and that those uploaded drop out of the list.
    void uploadRequestsGoToHolders()
    {
        const Device a = device("many@example.org", "device-a");
        const Device b = device("many@example.org", "device-b");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Many");
        Json operations = Json::array();
        std::vector<std::string> ids;
        for (int i = 0; i < 10; ++i) {
            ids.push_back(contentId(100 + i));
            operations.push_back(
                operation("track_upsert", trackUpsert("t" + std::to_string(i), ids.back(), 10, true)));
        }
        // The service answers in the order of the content ids, which need not be the order in
        // which contentId made them, so the expected list is sorted the same way.
        std::sort(ids.begin(), ids.end());
        // Reduces an answer to the content ids it asks for, in their order, so that whole lists
        // can be compared.
        const auto asked = [](const Reply& reply) {
            std::vector<std::string> contents;
            for (const Json& task : reply.body["republish_tasks"]) {
                contents.push_back(task["content_sha256"]);
            }
            return contents;
        };
        // All in one answer (far below its bounds), those waiting longest first (here all since the same
        // second: by content id).
        const Reply first = syncAs(a, vault, {{"operations", operations}});
        QCOMPARE(asked(first), ids);
        // A device that holds one of them is asked for that one only.
        QCOMPARE(asked(syncAs(b, vault, {{"inventory_sha256_prefixes", {prefixOf(ids[9])}}})),
            std::vector<std::string> {ids[9]});
        // The first two tasks are ids[0] and ids[1], as the comparison above has shown. That is
        // what the last check builds on.
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(m_api->putUrl(first.body["republish_tasks"][i]["upload_intent"]["upload_url"], "bytes")
                         .status,
                200);
        }
        // Lists all ten, because an inventory that leaves a content out says that the device no
        // longer holds it, and it would then not be asked for it.
        Json prefixes = Json::array();
        for (const std::string& id : ids) {
            prefixes.push_back(prefixOf(id));
        }
        const Json uploaded
            = Json::array({{{"content_sha256", first.body["republish_tasks"][0]["content_sha256"]}},
                {{"content_sha256", first.body["republish_tasks"][1]["content_sha256"]}}});
        // Ten less the two uploaded: ids[2] to ids[9] are still asked for, in the same order as
        // before.
        QCOMPARE(asked(syncAs(a, vault, {{"inventory_sha256_prefixes", prefixes}, {"uploaded", uploaded}})),
            std::vector<std::string>(ids.begin() + 2, ids.end()));
    }

    void concurrentDevicesKeepTheFeedInOrder_data()
    {
        QTest::addColumn<bool>("twoInstances");
        QTest::newRow("one instance") << false;
        QTest::newRow("two instances sharing the database") << true;
    }

    // Devices writing one vault at once, through one instance or half of them through a second one sharing
    // the database: the feed holds every operation once, ids rising by one, each device's in its order.
    void concurrentDevicesKeepTheFeedInOrder()
    {
        QFETCH(bool, twoInstances);
        std::unique_ptr<ServiceProcess> second;
        std::unique_ptr<Api> secondApi;
        if (twoInstances) {
            // Skips only the row with two instances; the row with one still runs on SQLite.
            if (backend() == Backend::sqlite) {
                QSKIP("SQLite is one instance's own database");
            }
            // Built from m_service so that it works on the same database, and given the same
            // option so that both instances decide alike.
            second = std::make_unique<ServiceProcess>(
                m_service, QStringList {QStringLiteral("--unrecoverable-after"), QStringLiteral("0")});
            QVERIFY(second->start());
            secondApi = std::make_unique<Api>(second->port());
        }
        // With one instance this is the same client as m_api, so the loop below needs no special
        // case.
        const Api& other = secondApi ? *secondApi : *m_api;
        // 20 devices with 5 requests of 10 operations each make 1000 events in one vault.
        constexpr int devices = 20;
        constexpr int requests = 5;
        constexpr int perRequest = 10;
        const std::string email = twoInstances ? "crowd2@example.org" : "crowd@example.org";
        const Device first = device(email, "device-0");
        const std::string vault = createVault(*m_api, first.tokens.accessToken, "Crowd");
        // All devices sign in before the first thread starts. The threads only read this list, so
        // it needs no lock, but it must not grow while they run.
        std::vector<Device> crowd {first};
        for (int i = 1; i < devices; ++i) {
            crowd.push_back(device(email, "device-" + std::to_string(i)));
        }
        // Counted and checked on the main thread, since a failed QCOMPARE inside a thread would
        // only leave the lambda and not the test.
        std::atomic<int> failures = 0;
        std::vector<std::thread> threads;
        for (int d = 0; d < devices; ++d) {
            // d is copied because the loop goes on changing it; the rest is captured by reference
            // and outlives the threads, which are joined below.
            threads.emplace_back([&, d] {
                for (int r = 0; r < requests; ++r) {
                    Json operations = Json::array();
                    for (int o = 0; o < perRequest; ++o) {
                        // Numbers the operations of one device from 0 to 49 across its requests:
                        // request 2, operation 3 gives 23. The uid "p-7-23" then tells the device
                        // and the place in its order.
                        const int n = r * perRequest + o;
                        operations.push_back(operation("playlist_upsert",
                            {{"playlist_uid", "p-" + std::to_string(d) + "-" + std::to_string(n)},
                                {"name", "n"}}));
                    }
                    const Json body {{"cursor", 0}, {"limit", 1}, {"operations", operations}};
                    // Even devices write through the first instance, odd ones through the other.
                    if (sync(d % 2 == 0 ? *m_api : other, crowd[d].tokens.accessToken, vault, body).status
                        != 200) {
                        ++failures;
                    }
                }
            });
        }
        // All threads are joined before the first check. A failed check returns from the test, and
        // destroying a thread that is still joinable would end the whole program.
        for (std::thread& thread : threads) {
            thread.join();
        }
        QCOMPARE(failures.load(), 0);

        std::vector<long long> ids;
        // The number expected next from each device. A device not seen yet starts at 0, the value
        // the map gives a new entry.
        std::map<int, int> nextOfDevice;
        bool inOrder = true;
        long long cursor = 0;
        for (bool more = true; more;) {
            // With a limit of 500 the 1000 events take two pages or more, so paging is covered
            // too.
            const Reply page = syncAs(first, vault, {{"cursor", cursor}, {"limit", 500}});
            for (const Json& event : page.body["events"]) {
                ids.push_back(event["id"]);
                const std::string uid = event["payload"]["playlist_uid"];
                // For "p-7-23" the second dash is at position 3: the characters from 2 up to it
                // give the device 7, and those behind it the operation 23.
                const int d = std::stoi(uid.substr(2, uid.find('-', 2) - 2));
                const int n = std::stoi(uid.substr(uid.find('-', 2) + 1));
                // Once false it stays false. Events of different devices may be mixed in any way;
                // only the order within one device is checked.
                inOrder = inOrder && nextOfDevice[d] == n;
                nextOfDevice[d] = n + 1;
            }
            cursor = page.body["next_cursor"];
            more = page.body["has_more_events"];
        }
        QCOMPARE(ids.size(), std::size_t(devices * requests * perRequest));
        // With the count right and the ids running from 1 without a gap, no operation was lost or
        // stored twice.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            QCOMPARE(ids[i], static_cast<long long>(i + 1));
        }
        QVERIFY(inOrder);
    }

    // Instances sharing the database share everything that decides a request: a code asked for at one is
    // good at the other, a refresh token rotated at one is spent at the other, an answered Idempotency-Key
    // is answered again by the other, and a vault deleted at one is gone at both.
    void instancesShareWhatDecidesARequest()
    {
        if (backend() == Backend::sqlite) {
            QSKIP("SQLite is one instance's own database");
        }
        // Uses the database of m_service with a port of its own. Its log is printed if it doesn't
        // start.
        ServiceProcess second(m_service, {});
        QVERIFY2(second.start(), qPrintable(second.log()));
        const Api& a = *m_api;
        const Api b(second.port());
        QCOMPARE(a.post("/v1/auth/email/request", {{"email", "shared@example.org"}}).status, 200);
        // The minute between codes holds across instances too.
        QCOMPARE(b.post("/v1/auth/email/request", {{"email", "shared@example.org"}}).status, 429);
        // The code was asked for at a and is redeemed at b. The fixture provides a fixed code, so
        // no mail has to be read.
        const Reply verified = b.post("/v1/auth/email/verify",
            {{"email", "shared@example.org"}, {"code", fixedCode}, {"device_uid", "d-shared"},
                {"platform", "linux"}});
        QCOMPARE(verified.status, 200);
        const std::string refresh = verified.body["refresh_token"];
        // The rotation at a spends the old refresh token. The new access token is tried once
        // first, so that its refusal below must come from the reuse.
        const Reply rotated = a.post("/v1/auth/refresh", {{"refresh_token", refresh}});
        QCOMPARE(rotated.status, 200);
        QCOMPARE(a.get("/v1/vaults", rotated.body["access_token"]).status, 200);
        // Using the spent token at b ends the whole session: the access token that a had just
        // issued and accepted is answered with 401 by a as well.
        const Reply reused = b.post("/v1/auth/refresh", {{"refresh_token", refresh}});
        QCOMPARE(q(reused.code()), QStringLiteral("REFRESH_TOKEN_REUSED"));
        QCOMPARE(a.get("/v1/vaults", rotated.body["access_token"]).status, 401);

        // A new account, because the session of the first one has just been ended.
        const Device d = device("shared2@example.org", "device-shared2");
        const std::string vault = createVault(a, d.tokens.accessToken, "Shared");
        const Json body {
            {"operations", {operation("playlist_upsert", {{"playlist_uid", "p1"}, {"name", "x"}})}}};
        // The same body and key go first to a and then to b. b must return a's answer word for
        // word, and latest_cursor 1 shows that the operation was applied once.
        const Reply once = sync(a, d.tokens.accessToken, vault, body, "retried-key");
        const Reply again = sync(b, d.tokens.accessToken, vault, body, "retried-key");
        QCOMPARE(once.status, 200);
        QCOMPARE(q(again.text), q(once.text));
        COMPARE_JSON(sync(b, d.tokens.accessToken, vault, {{"cursor", 0}}).body["latest_cursor"], 1);
        QCOMPARE(b.del("/v1/vaults/" + vault, d.tokens.accessToken).status, 200);
        QCOMPARE(sync(a, d.tokens.accessToken, vault, {{"cursor", 0}}).status, 404);
    }

    // Instances that start together on a new database create its tables once.
    void instancesStartingTogetherMigrateOnce()
    {
        if (backend() == Backend::sqlite) {
            QSKIP("SQLite is one instance's own database");
        }
        // Not started yet. Until then it only provides the arguments for a new database, which the
        // four processes below share.
        ServiceProcess fresh;
        QTemporaryDir folders;
        std::vector<std::unique_ptr<QProcess>> started;
        // Started at once (not through start(), which waits for each).
        for (int i = 0; i < 4; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProgram(QStringLiteral(CORVAN_SYNC_SERVICE_BINARY));
            // Port 0 lets the system choose a free port, and each process gets its own data
            // folder, so the database is the only thing they have in common.
            process->setArguments(QStringList {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                      QStringLiteral("--data"), folders.filePath(QString::number(i))}
                + fresh.backendArguments());
            // Errors go to the test's own output, while standard output stays readable here for
            // the line that tells that the service is listening.
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process->start();
            started.push_back(std::move(process));
        }
        int listening = 0;
        // Each process must report that it listens. One that failed because another was creating
        // the same tables would be missing from the count of 4.
        for (const auto& process : started) {
            QVERIFY(process->waitForReadyRead(20000));
            listening += process->readAllStandardOutput().startsWith("listening on ") ? 1 : 0;
        }
        QCOMPARE(listening, 4);
        for (const auto& process : started) {
            process->kill();
            process->waitForFinished(5000);
        }
        // A fifth start finds the tables already there. Signing in and creating a vault show that
        // they are complete and usable.
        QVERIFY(fresh.start());
        const Api api(fresh.port());
        const Tokens tokens = signIn(api, "fresh@example.org", "device-fresh");
        QVERIFY(!createVault(api, tokens.accessToken, "Fresh").empty());
    }

    void deletingAVaultDeletesItsBlobs()
    {
        const Device a = device("cleanup@example.org", "device-clean");
        const std::string vault = createVault(*m_api, a.tokens.accessToken, "Temporary");
        const std::string song = contentId(51);
        QVERIFY(!publish(a, vault, "t1", song, "some bytes").empty());
        // The URL is fetched while the vault exists, so after the deletion its signature and time
        // are still good and the 404 says that the object is gone.
        const std::string url
            = syncAs(a, vault, {{"want_downloads", {song}}}).body["download_urls"][0]["download_url"];
        // Without this check the test would also pass if the blob had never been stored where it
        // is looked for.
        QVERIFY(!m_service.blobFile(vault, song).isEmpty());
        QCOMPARE(m_api->del("/v1/vaults/" + vault, a.tokens.accessToken).status, 200);
        // An object store's objects go right after the answer.
        QTRY_VERIFY(m_service.vaultBlobsGone(vault));
        QCOMPARE(m_api->getUrl(url).status, 404);
    }

private:
    // The option makes the service report content without a holder as unrecoverable at once, so
    // that no test has to wait for a delay to pass.
    ServiceProcess m_service {{QStringLiteral("--unrecoverable-after"), QStringLiteral("0")}};
    std::unique_ptr<Api> m_api;
    // Device and vault shared by the rows of badInputAppliesNothing; empty until its first row
    // runs.
    std::unique_ptr<Device> m_badInput;
    std::string m_badInputVault;
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestServiceSync)
#include "test_service_sync.moc"
