// The search results holder over a library state the test controls and a real search worker: the
// debounce, the blank query, the two counters, records mapped back from ids, and dispose.
#include "test_support.h"

#include "state/search_query_provider.h"
#include "state/search_results_provider.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace corvan {

inline char* toString(const SearchResults& results)
{
    return qstrdup(describe(results).toUtf8().constData());
}

namespace {

// A library state holder whose state the test replaces.
class FakeLibrary final : public QObject {
    Q_OBJECT

public:
    const LibraryState& state() const { return m_state; }
    void setState(LibraryState next)
    {
        const LibraryState previous = std::exchange(m_state, std::move(next));
        Q_EMIT stateChanged(previous, m_state);
    }

Q_SIGNALS:
    void stateChanged(const corvan::LibraryState& previous, const corvan::LibraryState& next);

private:
    LibraryState m_state;
};

Track track(qint64 id, const QString& title, const QString& artist)
{
    Track t;
    t.id = id;
    t.title = title;
    t.artist = artist;
    t.trackUid = u"uid-"_s + QString::number(id);
    return t;
}

Playlist playlist(qint64 id, const QString& name)
{
    Playlist p;
    p.id = id;
    p.name = name;
    return p;
}

const Track heyJude = track(12, u"Hey Jude"_s, u"The Beatles"_s);
const Track letItBe = track(40, u"Let It Be"_s, u"The Beatles"_s);
const Track kickstart = track(3, u"Kickstart My Heart"_s, u"Mötley Crüe"_s);
const Playlist favourites = playlist(2, u"Beatles Favourites"_s);

LibraryState library(QList<Track> tracks, QList<Playlist> playlists = {})
{
    LibraryState state;
    state.tracks = std::move(tracks);
    state.playlists = std::move(playlists);
    return state;
}

QStringList searchesIn(const QSignalSpy& sent)
{
    QStringList queries;
    for (const QList<QVariant>& arguments : sent) {
        const QVariantMap message = arguments.at(0).toMap();
        if (message.value(u"type"_s) == u"search"_s) {
            queries.append(message.value(u"query"_s).toString());
        }
    }
    return queries;
}

QStringList typesIn(const QSignalSpy& sent)
{
    QStringList types;
    for (const QList<QVariant>& arguments : sent) {
        types.append(arguments.at(0).toMap().value(u"type"_s).toString());
    }
    return types;
}

// A library, the query and the holder over both.
struct Search {
    FakeLibrary library;
    SearchQuery query;
    std::unique_ptr<SearchResultsController> results;

    explicit Search(LibraryState state, const QString& initialQuery = {})
    {
        library.setState(std::move(state));
        query.setText(initialQuery);
        results = std::make_unique<SearchResultsController>(library, query);
    }

    const SearchResults& state() const { return results->state(); }

    // Waits until the index is handed over, the worker has answered every request so far and the holder
    // has seen the answers.
    [[nodiscard]] bool settled()
    {
        const bool idle = QTest::qWaitFor(
            [this] { return !results->isPreparingIndex() && worker().pendingRequestCount() == 0; }, 10000);
        QCoreApplication::processEvents();
        return idle;
    }
    SearchWorker& worker() { return results->worker(); }
};

}  // namespace

class TestSearchResults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultsAreLibraryRecordsInLibraryOrder()
    {
        Search search(library({letItBe, heyJude, kickstart}, {favourites}));
        search.query.setText(u"jud beat"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{heyJude}, {}}));
        search.query.setText(u"Motley Crue"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{kickstart}, {}}));
        search.query.setText(u"beatls"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{letItBe, heyJude}, {favourites}}));
    }

    // A query present when the holder is created is searched once the first index is in place.
    void initialQueryIsSearchedAfterTheFirstIndex()
    {
        Search search(library({letItBe, heyJude}), u"hey"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{heyJude}, {}}));
    }

    void blankQueryIsAnsweredAtOnceWithoutTheWorker()
    {
        Search search(library({letItBe, heyJude}));
        search.query.setText(u"jude"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{heyJude}, {}}));
        QSignalSpy sent(&search.worker(), &SearchWorker::messageSent);
        search.query.setText(u"   "_s);
        QCOMPARE(search.state(), SearchResults {});
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QCOMPARE(sent.count(), 0);
    }

    void keystrokesWithinTheDebounceSendOneSearch()
    {
        Search search(library({letItBe, heyJude}));
        QVERIFY(search.settled());  // the first index is in place and has run its (blank) query
        QSignalSpy sent(&search.worker(), &SearchWorker::messageSent);
        // No event is processed between the keystrokes, so the 10 ms timer cannot fire in between.
        for (const QString& text : {u"j"_s, u"ju"_s, u"jud"_s, u"jude"_s}) {
            search.query.setText(text);
        }
        QTRY_COMPARE(search.state(), (SearchResults {{heyJude}, {}}));
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QCOMPARE(searchesIn(sent), QStringList {u"jude"_s});
    }

    // A library change while results are shown rebuilds the index and then runs the query again.
    void libraryChangeRerunsTheShownQuery()
    {
        Search search(library({letItBe, heyJude}));
        search.query.setText(u"beat"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{letItBe, heyJude}, {}}));
        // The first index may still be re-running the query on a loaded machine: count only what follows.
        QVERIFY(search.settled());
        QSignalSpy sent(&search.worker(), &SearchWorker::messageSent);
        // A change that leaves the records alone (the scanning flag) needs no new index.
        LibraryState scanning = search.library.state();
        scanning.isScanning = true;
        search.library.setState(scanning);
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QCOMPARE(sent.count(), 0);

        const Track beatIt = track(25, u"Beat It"_s, u"Michael Jackson"_s);
        Track renamed = letItBe;
        renamed.title = u"Let It Be (Remastered)"_s;
        search.library.setState(library({beatIt, renamed, heyJude}, {favourites}));
        QTRY_COMPARE(search.state(), (SearchResults {{beatIt, renamed, heyJude}, {favourites}}));
        QCOMPARE(typesIn(sent), (QStringList {u"index"_s, u"search"_s}));
    }

    // An answer computed over the old index is mapped through the newest library state: a record
    // deleted meanwhile never shows.
    void trackDeletedDuringItsSearchIsLeftOut()
    {
        Search search(library({letItBe, heyJude}));
        QSignalSpy published(search.results.get(), &SearchResultsController::stateChanged);
        bool deleted = false;
        connect(&search.worker(), &SearchWorker::messageSent, this, [&](const QVariantMap& message) {
            if (!deleted && message.value(u"type"_s) == u"search"_s) {
                deleted = true;  // before the worker's answer can be handled
                search.library.setState(library({letItBe}));
            }
        });
        search.query.setText(u"beatles"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{letItBe}, {}}));
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QVERIFY(search.settled());
        QVERIFY(deleted);
        for (const QList<QVariant>& change : published) {
            QVERIFY(!change.at(1).value<SearchResults>().tracks.contains(heyJude));
        }
        QCOMPARE(search.state(), (SearchResults {{letItBe}, {}}));
    }

    // Clearing the field while a search is under way: the late answer must not bring results back.
    void clearedQueryDropsTheAnswerUnderWay()
    {
        Search search(library({letItBe, heyJude}));
        bool cleared = false;
        connect(&search.worker(), &SearchWorker::messageSent, this, [&](const QVariantMap& message) {
            if (!cleared && message.value(u"type"_s) == u"search"_s) {
                cleared = true;
                search.query.setText(QString());
            }
        });
        QSignalSpy published(search.results.get(), &SearchResultsController::stateChanged);
        search.query.setText(u"jude"_s);
        QTRY_VERIFY(cleared);
        QVERIFY(search.settled());
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QCOMPARE(published.count(), 0);
        QCOMPARE(search.state(), SearchResults {});
    }

    // Dispose stops the worker; pending searches are completed (empty) and nothing is published
    // afterwards, neither from the answer nor from later changes.
    void disposeWithPendingSearch()
    {
        Search search(library({letItBe, heyJude}));
        search.query.setText(u"jude"_s);
        QTRY_COMPARE(search.state(), (SearchResults {{heyJude}, {}}));
        QSignalSpy published(search.results.get(), &SearchResultsController::stateChanged);
        QFuture<SearchResponse> pending;
        bool disposed = false;
        connect(&search.worker(), &SearchWorker::messageSent, this, [&](const QVariantMap& message) {
            if (!disposed && message.value(u"type"_s) == u"search"_s) {
                disposed = true;
                pending = search.worker().search(u"beat"_s);  // still waiting when dispose runs
                search.results->dispose();
            }
        });
        search.query.setText(u"let"_s);
        QTRY_VERIFY(disposed);
        QVERIFY(pending.isFinished());
        QCOMPARE(pending.result(), SearchResponse {});
        QVERIFY(!search.worker().isRunning());
        QCOMPARE(search.worker().pendingRequestCount(), 0);
        search.library.setState(library({}));
        search.query.setText(QString());
        QTest::qWait(5 * SearchResultsController::debounceMs);
        QCOMPARE(published.count(), 0);
        QCOMPARE(search.state(), (SearchResults {{heyJude}, {}}));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestSearchResults)
#include "test_search_results.moc"
