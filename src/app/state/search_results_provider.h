#pragma once

#include "models/playlist.h"
#include "models/track.h"
#include "models/track_view.h"
#include "services/search_worker.h"
#include "state/library_controller.h"
#include "state/search_query_provider.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

namespace corvan {

// What the home screen shows in place of its lists while a query is typed: the matching records, in
// library order. The tracks are a view of the library state's records (no copies, whatever the count).
struct SearchResults {
    TrackView tracks;
    QList<Playlist> playlists;

    friend bool operator==(const SearchResults&, const SearchResults&) = default;
};

QString describe(const SearchResults& results);

// Keeps a search worker's index in step with the library state and publishes the results of the
// current query shortly after each change of the query or of the library. Stale answers are dropped
// by two counters: the index counter (only the newest index update re-runs the query) and the search
// counter (only the newest search is published). Everything runs on the event loop without blocking
// it: the index message is built on a pool thread, the matching runs on the worker's thread, and an
// answer becomes positions into the library's records.
class SearchResultsController final : public QObject {
    Q_OBJECT

public:
    // Quiet time after a keystroke before the query is searched, so that a burst of keystrokes
    // becomes one search.
    static constexpr int debounceMs = 10;

    // Reads the library state and the query at once and follows both. `library` is a state holder of
    // `LibraryState` (the library controller, or any object with the same `state()` and
    // `stateChanged`); both must outlive this controller or be disposed after it.
    template <class LibraryHolder>
    SearchResultsController(LibraryHolder& library, SearchQuery& query, QObject* parent = nullptr)
        : QObject(parent),
          m_query(query.state())
    {
        _start();
        _rebuildIndex(library.state());
        connect(&library, &LibraryHolder::stateChanged, this,
            [this](const LibraryState& /*previous*/, const LibraryState& next) { _rebuildIndex(next); });
        connect(&query, &SearchQuery::stateChanged, this,
            [this](const QString& /*previous*/, const QString& next) { _onQueryChanged(next); });
    }
    // Disposes the controller.
    ~SearchResultsController() override;

    const SearchResults& state() const { return m_state; }

    // Stops following the library and the query, cancels the debounce, completes the worker's pending
    // requests (searches with empty lists) and stops the worker. The results keep their last value.
    void dispose();

    // The worker, for diagnostics and tests.
    SearchWorker& worker() { return m_worker; }
    // Whether an index message is being built (before the worker is handed it), for tests and benchmarks.
    bool isPreparingIndex() const { return m_preparingIndex; }

Q_SIGNALS:
    void stateChanged(const corvan::SearchResults& previous, const corvan::SearchResults& next);

private:
    void _start();
    void _onQueryChanged(const QString& query);
    void _rebuildIndex(const LibraryState& library);
    void _indexPrepared(quint64 indexRun, QVariantList tracks, QVariantList playlists);
    void _debounceSearch(const QString& query);
    void _runSearch(const QString& query);
    void setState(SearchResults next);

    SearchWorker m_worker;
    SearchResults m_state;
    QString m_query;
    // The records of the newest library state, and where each id sits in them (found when an answer
    // first needs it after a change).
    QList<Track> m_tracks;
    QList<Playlist> m_playlists;
    QHash<qint64, qsizetype> m_trackPositions;
    QHash<qint64, qsizetype> m_playlistPositions;
    bool m_positionsKnown = false;
    bool m_preparingIndex = false;
    quint64 m_searchCounter = 0;
    quint64 m_indexCounter = 0;
    QTimer m_debounce;
    bool m_disposed = false;
};

}  // namespace corvan
