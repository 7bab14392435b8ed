// Pure rules of the service client: the lenient JSON readers, content ids, the error's text form, the
// retry classification and waits, and where credentials may travel.
#include "test_support.h"

#include "services/auth_repository.h"
#include "services/sync_api_client.h"
#include "services/sync_json.h"
#include "services/sync_retry.h"

#include <qcoro/qcorotimer.h>

#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

// Suspends once before it throws, so the failure arrives when the event loop resumes the coroutine
// and the awaiting code has to pick it up from the task. The pointer is taken by value because the
// coroutine frame must still own it after the sleep.
QCoro::Task<Json> failWith(std::exception_ptr failure)
{
    co_await QCoro::sleepFor(1ms);
    std::rethrow_exception(failure);
}

// Passed to _withRetry as its wait function. It finishes at once, so a retry test doesn't sit
// through delays that start at 1000 ms.
QCoro::Task<> noWait(std::chrono::milliseconds)
{
    co_return;
}

}  // namespace

// Qt Test runs a slot once for each row that the slot of the same name plus "_data" adds. QFETCH
// looks columns up by name and type, so a changed column must be changed in both slots.
class TestSyncRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void asInt_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << u"42"_s << qint64(42);
        QTest::newRow("negative integer") << u"-7"_s << qint64(-7);
        // Fractions are cut toward zero, not rounded down: -3.9 gives -3, where a floor would give
        // -4.
        QTest::newRow("fraction") << u"3.9"_s << qint64(3);
        QTest::newRow("negative fraction") << u"-3.9"_s << qint64(-3);
        // This is 2^64 - 1, above the signed maximum of 2^63 - 1. It must saturate; a plain
        // conversion would wrap it to -1.
        QTest::newRow("huge unsigned") << u"18446744073709551615"_s << std::numeric_limits<qint64>::max();
        // Converting a double this large straight to an integer is undefined in C++, so the range
        // has to be checked before the cast.
        QTest::newRow("huge float") << u"1e300"_s << std::numeric_limits<qint64>::max();
        // Digits inside a string are not parsed here, whereas _asBool does accept the strings "1"
        // and "0".
        QTest::newRow("text") << u"\"5\""_s << qint64(0);
        QTest::newRow("null") << u"null"_s << qint64(0);
        QTest::newRow("boolean") << u"true"_s << qint64(0);
        QTest::newRow("object") << u"{}"_s << qint64(0);
    }

    void asInt()
    {
        QFETCH(QString, json);
        QFETCH(qint64, expected);
        QCOMPARE(_asInt(parseJson(json.toUtf8())), expected);
    }

    void asBool_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << u"true"_s << false << true;
        // Where the value itself decides, the fallback is set to the opposite of the expected
        // result, so a reader that merely returned its fallback would fail.
        QTest::newRow("false") << u"false"_s << true << false;
        QTest::newRow("text TRUE with blanks") << u"\"  TRUE \""_s << false << true;
        QTest::newRow("text 1") << u"\"1\""_s << false << true;
        QTest::newRow("text false") << u"\"False\""_s << true << false;
        QTest::newRow("text 0") << u"\"0\""_s << true << false;
        QTest::newRow("text yes gives the fallback") << u"\"yes\""_s << true << true;
        QTest::newRow("text yes gives the default fallback") << u"\"yes\""_s << false << false;
        QTest::newRow("number 2") << u"2"_s << false << true;
        QTest::newRow("number 0") << u"0"_s << true << false;
        // The number itself is compared with zero. Going through an integer first would turn 0.5
        // into 0 and give false.
        QTest::newRow("number 0.5") << u"0.5"_s << false << true;
        QTest::newRow("null gives the fallback") << u"null"_s << true << true;
        QTest::newRow("array gives the fallback") << u"[]"_s << true << true;
    }

    void asBool()
    {
        QFETCH(QString, json);
        QFETCH(bool, fallback);
        QFETCH(bool, expected);
        QCOMPARE(_asBool(parseJson(json.toUtf8()), fallback), expected);
    }

    void absentMembersReadAsNeutral()
    {
        const Json answer = {{"n", 3}};
        QCOMPARE(_asInt(jsonMember(answer, "missing")), 0);
        QCOMPARE(_asBool(jsonMember(answer, "missing")), false);
        QCOMPARE(_asBool(jsonMember(answer, "missing"), true), true);
        // Looking up a name in an array counts as a missing member, so callers need not check the
        // container's type first.
        QCOMPARE(_asInt(jsonMember(Json::array({1}), "n")), 0);
    }

    void normalizeSha256_data()
    {
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<std::optional<QString>>("expected");
        // 16 digits repeated 4 times make the 64 hexadecimal characters of a SHA-256.
        const QString id = QString(u"0123456789abcdef"_s).repeated(4);
        QTest::newRow("canonical") << std::optional(id) << std::optional(id);
        QTest::newRow("upper case with blanks")
            << std::optional<QString>(u"  "_s + id.toUpper() + u"\n"_s) << std::optional(id);
        QTest::newRow("63 characters") << std::optional(id.left(63)) << std::optional<QString>();
        QTest::newRow("65 characters") << std::optional<QString>(id + u"a"_s) << std::optional<QString>();
        QTest::newRow("not hexadecimal")
            << std::optional<QString>(id.left(63) + u"g"_s) << std::optional<QString>();
        QTest::newRow("absent") << std::optional<QString>() << std::optional<QString>();
    }

    void normalizeSha256()
    {
        QFETCH(std::optional<QString>, value);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(_normalizeSha256(value), expected);
        // The JSON overload must agree with the optional one on every row, with null standing for
        // the absent value.
        QCOMPARE(_normalizeSha256(value ? Json(toStd(*value)) : Json(nullptr)), expected);
    }

    void tokenPairIsReadLeniently()
    {
        const TokenPair full = TokenPair::fromJson({{"access_token", "a"}, {"refresh_token", "r"},
            {"access_expires_in", 900}, {"refresh_expires_in", 1}});
        QCOMPARE(full, (TokenPair {u"a"_s, u"r"_s, 900}));
        // Members of the wrong type are neither converted nor rejected: the number 5 does not
        // become a token, the text "900" does not become 900, and the result equals a default
        // pair.
        QCOMPARE(TokenPair::fromJson({{"access_token", 5}, {"access_expires_in", "900"}}), TokenPair {});
    }

    void exceptionTextAndMessageFallback()
    {
        QCOMPARE(SyncApiException(u"M"_s, 404).toString(), u"[404] M"_s);
        QCOMPARE(SyncApiException(u"M"_s).toString(), u"M"_s);
        // No answer and nothing said by the network layer.
        const SyncApiException silent = SyncApiException::fromFailure(std::nullopt, std::nullopt, QString());
        QCOMPARE(silent.toString(), u"Network request failed"_s);
        QCOMPARE(silent.statusCode(), std::nullopt);
        // An error body that is not an object keeps the layer's description and has no code.
        const SyncApiException odd
            = SyncApiException::fromFailure(500, Json("boom"), u"Internal Server Error"_s);
        QCOMPARE(odd.message(), u"Internal Server Error"_s);
        QCOMPARE(odd.code(), std::nullopt);
        // The body is kept even though no code could be read from it. The quotes belong to the
        // dumped JSON string.
        QCOMPARE(test::dump(*odd.data()), u"\"boom\""_s);
    }

    void retryableFailures_data()
    {
        QTest::addColumn<std::optional<int>>("status");  // of a SyncApiException; none: no status
        QTest::addColumn<bool>("retryable");
        // The status class alone doesn't decide: these 4xx codes end the attempts, while 408 or
        // 422 in the next list are tried again.
        for (const int status : {400, 401, 402, 403, 404, 409, 429}) {
            QTest::addRow("%d", status) << std::optional(status) << false;
        }
        for (const int status : {405, 408, 410, 422, 500, 502, 503}) {
            QTest::addRow("%d", status) << std::optional(status) << true;
        }
        QTest::newRow("no status") << std::optional<int>() << true;
    }

    void retryableFailures()
    {
        QFETCH(std::optional<int>, status);
        QFETCH(bool, retryable);
        QCOMPARE(_isRetryable(std::make_exception_ptr(SyncApiException(u"e"_s, status))), retryable);
    }

    void otherFailuresAreRetriedToo()
    {
        QVERIFY(_isRetryable(std::make_exception_ptr(std::runtime_error("disk full"))));
        int calls = 0;
        // A plain lambda, not a coroutine, so each attempt is counted at the moment it is started
        // and nothing captured is needed after failWith suspends.
        std::function<QCoro::Task<Json>()> call = [&calls] {
            ++calls;
            return failWith(std::make_exception_ptr(std::runtime_error("disk full")));
        };
        RetryJitter jitter(1);
        // The limit of 2 counts the first attempt as well, hence two calls in total. Afterwards
        // the original exception type comes out, not a wrapper.
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error, test::waitOrThrow(_withRetry<Json>(call, jitter, 2, noWait)));
        QCOMPARE(calls, 2);
    }

    void retryDelays()
    {
        // Attempts count from 1 and the base doubles each time, with the jitter added on top:
        // attempt 3 waits 1000 * 4 + 249 = 4249 ms.
        QCOMPARE(_retryDelay(1, 0), 1000ms);
        QCOMPARE(_retryDelay(2, 10), 2010ms);
        QCOMPARE(_retryDelay(3, 249), 4249ms);
        RetryJitter jitter;
        // Both start outside the range on the far side, so the first draw replaces them.
        int lowest = 1000;
        int highest = -1;
        for (int i = 0; i < 2000; ++i) {
            const int ms = jitter.nextMs();
            lowest = std::min(lowest, ms);
            highest = std::max(highest, ms);
        }
        // With even draws, each of the 250 values turns up about eight times in 2000, so the exact
        // ends can be demanded and not just bounds.
        QCOMPARE(lowest, 0);
        QCOMPARE(highest, 249);
    }

    void secureTransport_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("secure");
        QTest::newRow("https anywhere") << u"https://sync.example.org"_s << true;
        QTest::newRow("http to 127.0.0.1") << u"http://127.0.0.1:8080"_s << true;
        QTest::newRow("http to 127.9.9.9") << u"http://127.9.9.9"_s << true;
        QTest::newRow("http to ::1") << u"http://[::1]:8080"_s << true;
        QTest::newRow("http to localhost") << u"http://LocalHost:8080/api"_s << true;
        QTest::newRow("http to a LAN address") << u"http://192.168.1.10"_s << false;
        QTest::newRow("http to 0.0.0.0") << u"http://0.0.0.0:8080"_s << false;
        QTest::newRow("http to 128.0.0.1") << u"http://128.0.0.1"_s << false;
        QTest::newRow("http to a name") << u"http://sync.example.org"_s << false;
        QTest::newRow("http to localhost as a subdomain") << u"http://localhost.example.org"_s << false;
        // The host has to parse as an address; a test for the text prefix "127." would let this
        // name through.
        QTest::newRow("http to a name that begins with 127") << u"http://127.example.org"_s << false;
        // A loopback host is not enough by itself, since the scheme must also be accepted.
        QTest::newRow("another scheme") << u"ftp://127.0.0.1"_s << false;
    }

    void secureTransport()
    {
        QFETCH(QString, baseUrl);
        QFETCH(bool, secure);
        QCOMPARE(SyncApiClient::_isSecureTransport(QUrl(baseUrl)), secure);
    }
};

}  // namespace corvan

// Creates a QCoreApplication without a GUI; the timer in failWith needs its event loop.
QTEST_GUILESS_MAIN(corvan::TestSyncRules)
#include "test_sync_rules.moc"
