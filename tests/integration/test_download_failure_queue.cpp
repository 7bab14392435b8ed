// The persisted queue of failed downloads: its file rules (legacy location, elements dropped on load,
// sorting, atomic replacement) and which entries are due for reporting.
#include "test_support.h"

#include "services/download_failure_queue_store.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

inline char* toString(const DownloadFailureQueueItem& item)
{
    return qstrdup(describe(item).toUtf8().constData());
}

namespace {

QString hexId(int n)
{
    return QString::number(n, 16).rightJustified(64, u'0');
}

Timestamp at(const char* iso)
{
    return *parseIsoTimestamp(QString::fromLatin1(iso));
}

Json element(const QString& vault, const QString& content, const char* seen = "2026-01-01T00:00:00.000Z")
{
    Json json = Json::object();
    json["vault_id"] = toStd(vault);
    json["content_sha256"] = toStd(content);
    json["first_seen_at"] = seen;
    json["last_seen_at"] = seen;
    json["next_report_at"] = seen;
    json["attempts"] = 1;
    return json;
}

}  // namespace

class TestDownloadFailureQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two 404s make one entry; reported entries leave the file; the file is sorted and written to the
    // current folder in the fixed member order.
    void upsertCountsAndRemoveRewrites()
    {
        test::TestDirs dirs;
        DownloadFailureQueueStore store(dirs.appSupportDirs());
        const QString a = hexId(0xa);
        const QString b = hexId(0xb);
        test::waitOrThrow(
            store.upsert404(u"  "_s + a.toUpper() + u" "_s, at("2026-01-01T10:00:00Z"), u" v2 "_s));
        test::waitOrThrow(store.upsert404(b, at("2026-01-01T09:00:00Z"), u"v1"_s));
        test::waitOrThrow(store.upsert404(a, at("2026-01-01T11:00:00Z"), u"v2"_s));
        // Nothing for an invalid id or an empty vault.
        test::waitOrThrow(store.upsert404(a.left(63), at("2026-01-01T11:00:00Z"), u"v2"_s));
        test::waitOrThrow(store.upsert404(a, at("2026-01-01T11:00:00Z"), u" "_s));

        const Json file = test::readJson(store.currentFile());
        const QString expected
            = uR"([{"vault_id":"v1","content_sha256":"%1","first_seen_at":"2026-01-01T09:00:00.000Z","last_seen_at":"2026-01-01T09:00:00.000Z","next_report_at":"2026-01-01T09:00:00.000Z","attempts":1},{"vault_id":"v2","content_sha256":"%2","first_seen_at":"2026-01-01T10:00:00.000Z","last_seen_at":"2026-01-01T11:00:00.000Z","next_report_at":"2026-01-01T11:00:00.000Z","attempts":2}])"_s
                  .arg(b, a);
        QCOMPARE(test::dump(file), expected);
        QVERIFY(test::readFile(store.currentFile()).contains("\n  {\n    \"vault_id\""));

        const auto due = test::waitOrThrow(store.takeDue(u"v2"_s));
        QCOMPARE(due,
            (QList<DownloadFailureQueueItem> {{u"v2"_s, a, at("2026-01-01T10:00:00Z"),
                at("2026-01-01T11:00:00Z"), at("2026-01-01T11:00:00Z"), 2}}));
        test::waitOrThrow(store.removeMany({a, u"junk"_s, a}, u"v2"_s));
        QCOMPARE(test::dump(test::readJson(store.currentFile())), expected.section(u'}', 0, 0) + u"}]"_s);

        // A store of the next start reads what was written.
        DownloadFailureQueueStore again(dirs.appSupportDirs());
        QCOMPARE(test::waitOrThrow(again.takeDue(u"v1"_s)).size(), 1);
        QVERIFY(test::waitOrThrow(again.takeDue(u"v2"_s)).isEmpty());
    }

    // At most 100 due entries per vault, earliest next report first; another vault's and future ones stay.
    void takeDueOrdersAndLimits()
    {
        test::TestDirs dirs;
        Json file = Json::array();
        const Timestamp base = nowTimestamp() - 1h;
        for (int i = 0; i < 150; ++i) {
            Json item = element(u"v"_s, hexId(1000 + i));
            // Later ids were seen earlier, so the order differs from the file's.
            item["next_report_at"] = toStd(toIsoUtc(base - std::chrono::seconds(i)));
            file.push_back(item);
        }
        Json future = element(u"v"_s, hexId(1));
        future["next_report_at"] = toStd(toIsoUtc(nowTimestamp() + 1h));
        file.push_back(future);
        file.push_back(element(u"other"_s, hexId(2)));
        test::writeJson(dirs.appSupportDirs().current + u"/download_failures.json"_s, file);

        DownloadFailureQueueStore store(dirs.appSupportDirs());
        const auto first = test::waitOrThrow(store.takeDue(u" v "_s));
        QCOMPARE(first.size(), 100);
        QCOMPARE(first.constFirst().contentSha256, hexId(1000 + 149));
        QCOMPARE(first.constLast().contentSha256, hexId(1000 + 50));
        QStringList reported;
        for (const auto& item : first) {
            reported.append(item.contentSha256);
        }
        test::waitOrThrow(store.removeMany(reported, u"v"_s));
        const auto second = test::waitOrThrow(store.takeDue(u"v"_s));
        QCOMPARE(second.size(), 50);
        QCOMPARE(second.constLast().contentSha256, hexId(1000));
        QVERIFY(test::waitOrThrow(store.takeDue(QString())).isEmpty());
    }

    // What a load keeps of a file, wherever it lies.
    void loadRules_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("kept");  // content ids of vault "v" after loading
        const QString good = hexId(0xc0ffee);
        Json mixed = Json::array();
        mixed.push_back(element(u"v"_s, good));
        mixed.push_back(element(u" "_s, hexId(3)));  // empty vault
        mixed.push_back(element(u"v"_s, hexId(4).left(63)));  // 63 characters
        mixed.push_back(element(u"v"_s, u"xyz"_s + hexId(5).mid(3)));  // not hexadecimal
        mixed.push_back(42);
        Json odd = element(u" v "_s, u" "_s + hexId(6).toUpper() + u" "_s, "not a time");
        odd["attempts"] = "-3";
        mixed.push_back(odd);
        QTest::newRow("current, bad members dropped")
            << false << QByteArray(compactJson(mixed)) << QStringList {good, hexId(6)};
        QTest::newRow("legacy only") << true << QByteArray(compactJson(mixed))
                                     << QStringList {good, hexId(6)};
        QTest::newRow("blank") << false << QByteArray(" \n") << QStringList {};
        QTest::newRow("not an array") << false << QByteArray(R"({"vault_id": "v"})") << QStringList {};
        QTest::newRow("not JSON") << false << QByteArray("[{") << QStringList {};
    }
    void loadRules()
    {
        QFETCH(bool, legacy);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, kept);
        test::TestDirs dirs;
        const AppSupportDirs appDirs = dirs.appSupportDirs();
        const QString file = (legacy ? appDirs.legacy : appDirs.current) + u"/download_failures.json"_s;
        test::writeFile(file, content);

        DownloadFailureQueueStore store(appDirs);
        QStringList ids;
        for (const auto& item : test::waitOrThrow(store.takeDue(u"v"_s))) {
            ids.append(item.contentSha256);
            QVERIFY(item.attempts >= 1);
        }
        std::sort(ids.begin(), ids.end());
        std::sort(kept.begin(), kept.end());
        QCOMPARE(ids, kept);

        // The first write goes to the current folder and holds what was kept plus the new entry; a
        // legacy file stays as it was.
        test::waitOrThrow(store.upsert404(hexId(7), nowTimestamp(), u"v"_s));
        QCOMPARE(test::readJson(appDirs.current + u"/download_failures.json"_s).size(),
            std::size_t(kept.size() + 1));
        if (legacy) {
            QCOMPARE(test::readFile(file), content);
        }
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestDownloadFailureQueue)
#include "test_download_failure_queue.moc"
