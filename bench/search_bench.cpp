// Search over a large library: the worker's index build and per-query times, the same queries through
// `fzf --filter` over the same lines in the same run, and what the results holder costs the event loop.
// Prints `name: value` lines.
//   search_bench <lines file> [runs per query]
// The lines file holds one "artist title" line per track (see bench/run_search.sh). Each line becomes
// one track whose title is the whole line: a track is indexed as its title, a space and its artist, so
// the tokens are the same however the line would be split.
#include "stall_meter.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

struct Query {
    const char* name;
    QString text;
};

const QList<Query> queries {
    {"one_letter", u"s"_s},
    {"two_letters", u"cr"_s},
    {"full_word", u"crystal"_s},
    {"word_one_typo", u"crustal"_s},
    {"two_words", u"burning love"_s},
    {"non_latin", u"東京"_s},
};

double ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

double percentile(QList<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const auto index = qsizetype(share * double(values.size() - 1) + 0.5);
    return values.at(std::clamp<qsizetype>(index, 0, values.size() - 1));
}

template <class T>
void waitFor(const QFuture<T>& future)
{
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// A library state holder that the benchmark replaces by hand.
class BenchLibrary final : public QObject {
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

// The index message lists as the results holder builds them.
QVariantList trackItems(const QList<Track>& tracks)
{
    QVariantList items;
    items.reserve(tracks.size());
    for (const Track& track : tracks) {
        items.append(QVariantMap {
            {u"id"_s, track.id}, {u"title"_s, track.title}, {u"artist"_s, track.artist.value_or(QString())}});
    }
    return items;
}

double fzfMs(const QString& linesPath, const QString& query)
{
    QProcess fzf;
    fzf.setStandardInputFile(linesPath);
    fzf.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    fzf.start(u"fzf"_s, {u"--filter"_s, query});
    if (!fzf.waitForFinished(60000) || fzf.exitStatus() != QProcess::NormalExit) {
        std::fprintf(stderr, "fzf failed: %s\n", qPrintable(fzf.errorString()));
        return -1;
    }
    return ms(timer);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: search_bench <lines file> [runs per query]\n");
        return 2;
    }
    const QString linesPath = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 51;
    const int fzfRuns = std::max(5, runs / 5);

    QFile file(linesPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QList<Track> tracks;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.isEmpty()) {
            Track track;
            track.id = tracks.size() + 1;
            track.title = line;
            tracks.append(track);
        }
    }
    std::printf("tracks: %lld\n", qlonglong(tracks.size()));

    // The index build in the worker: from handing over the message to "index_done" (median of 5).
    SearchWorker worker;
    QElapsedTimer timer;
    timer.start();
    QVariantList items = trackItems(tracks);
    std::printf("index_message_build_ms: %.1f\n", ms(timer));
    waitFor(worker.search(u"warm-up"_s));  // the thread is started and ready
    QList<double> builds;
    for (int i = 0; i < 5; ++i) {
        timer.restart();
        waitFor(worker.updateIndex(items, {}));
        builds.append(ms(timer));
    }
    std::printf("index_build_ms: %.1f\n", percentile(builds, 0.5));
    {
        SearchIndex index;
        for (const Track& track : tracks) {
            index.add(track.id, track.title);
        }
        std::printf("index_vocabulary_words: %lld\n", qlonglong(index.vocabularySize()));
    }

    double worstRatio = 0;
    double worstMedian = 0;
    for (const Query& query : queries) {
        QList<double> times;
        qsizetype hits = 0;
        for (int i = 0; i < runs; ++i) {
            timer.restart();
            const QFuture<SearchResponse> answer = worker.search(query.text);
            waitFor(answer);
            times.append(ms(timer));
            hits = answer.result().trackIds.size();
        }
        QList<double> fzfTimes;
        for (int i = 0; i < fzfRuns; ++i) {
            fzfTimes.append(fzfMs(linesPath, query.text));
        }
        const double median = percentile(times, 0.5);
        const double fzfMedian = percentile(fzfTimes, 0.5);
        std::printf("query_%s_hits: %lld\n", query.name, qlonglong(hits));
        std::printf("query_%s_median_ms: %.3f\n", query.name, median);
        std::printf("query_%s_p95_ms: %.3f\n", query.name, percentile(times, 0.95));
        std::printf("fzf_%s_median_ms: %.1f\n", query.name, fzfMedian);
        std::printf("query_%s_to_fzf_ratio: %.4f\n", query.name, median / fzfMedian);
        worstRatio = std::max(worstRatio, median / fzfMedian);
        worstMedian = std::max(worstMedian, median);
    }
    std::printf("query_worst_median_ms: %.3f\n", worstMedian);
    std::printf("query_worst_to_fzf_ratio: %.4f\n", worstRatio);
    worker.dispose();

    // The results holder on the event loop: the synchronous part of a library change (maps and the
    // index message), and from the last keystroke to published records (10 ms debounce included).
    BenchLibrary library;
    SearchQuery query;
    SearchResultsController results(library, query);
    LibraryState state;
    state.tracks = tracks;
    StallMeter stalls;
    timer.restart();
    stalls.start();
    library.setState(state);
    std::printf("holder_library_change_event_loop_ms: %.1f\n", ms(timer));
    while (results.isPreparingIndex() || results.worker().pendingRequestCount() > 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    stalls.stop();
    std::printf("holder_library_change_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(),
        stalls.longestCpuMs());
    for (const Query& q : queries) {
        QList<double> times;
        stalls.reset();
        for (int i = 0; i < std::max(5, runs / 5); ++i) {
            query.setText(QString());
            QCoreApplication::processEvents();
            timer.restart();
            stalls.start();
            query.setText(q.text);
            bool published = false;
            const auto connection = QObject::connect(
                &results, &SearchResultsController::stateChanged, &app, [&published] { published = true; });
            QElapsedTimer limit;
            limit.start();
            while (!published && limit.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            }
            QObject::disconnect(connection);
            times.append(ms(timer));
            stalls.stop();
        }
        std::printf("holder_%s_keystroke_to_results_ms: %.1f\n", q.name, percentile(times, 0.5));
        std::printf("holder_%s_longest_stall_ms: %.1f (cpu %.1f)\n", q.name, stalls.longestMs(),
            stalls.longestCpuMs());
    }
    std::printf(
        "holder_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    results.dispose();
    return 0;
}

#include "search_bench.moc"
