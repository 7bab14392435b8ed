#include "state/search_results_provider.h"

#include "core/worker.h"

#include <QFutureWatcher>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Calls `callback(future)` on the event loop once `future` has finished, unless `context` is gone by
// then: the watcher is a child of `context`. (Unlike QFuture::then with a context, this is safe when the
// context is destroyed first.)
template <class T, class Callback>
void whenFinished(QFuture<T> future, QObject* context, Callback callback)
{
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, callback]() mutable {
        watcher->deleteLater();
        callback(watcher->future());
    });
    watcher->setFuture(std::move(future));
}

// The lists of an "index" message (the worker's own copies of what it matches).
struct IndexItems {
    QVariantList tracks;
    QVariantList playlists;
};

IndexItems indexItems(const QList<Track>& tracks, const QList<Playlist>& playlists)
{
    const QString idKey = u"id"_s;
    const QString titleKey = u"title"_s;
    const QString artistKey = u"artist"_s;
    const QString nameKey = u"name"_s;
    IndexItems items;
    items.tracks.reserve(tracks.size());
    for (const Track& track : tracks) {
        items.tracks.append(QVariantMap {
            {idKey, track.id}, {titleKey, track.title}, {artistKey, track.artist.value_or(QString())}});
    }
    items.playlists.reserve(playlists.size());
    for (const Playlist& playlist : playlists) {
        items.playlists.append(QVariantMap {{idKey, playlist.id}, {nameKey, playlist.name}});
    }
    return items;
}

}  // namespace

QString describe(const SearchResults& results)
{
    QStringList tracks;
    for (const Track& track : results.tracks) {
        tracks.append(QString::number(track.id) % u':' % track.title);
    }
    QStringList playlists;
    for (const Playlist& playlist : results.playlists) {
        playlists.append(QString::number(playlist.id) % u':' % playlist.name);
    }
    return u"SearchResults(tracks=["_s % tracks.join(u", "_s) % u"], playlists=["_s % playlists.join(u", "_s)
        % u"])"_s;
}

void SearchResultsController::_start()
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(debounceMs);
    connect(&m_debounce, &QTimer::timeout, this, [this] { _runSearch(m_query); });
}

SearchResultsController::~SearchResultsController()
{
    dispose();
}

void SearchResultsController::dispose()
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    m_debounce.stop();
    m_worker.dispose();
}

void SearchResultsController::_onQueryChanged(const QString& query)
{
    if (m_disposed) {
        return;
    }
    m_query = query;
    _debounceSearch(query);
}

void SearchResultsController::_rebuildIndex(const LibraryState& library)
{
    if (m_disposed) {
        return;
    }
    // A change of the scanning flag or the playback context leaves the records alone; rebuilding the
    // index would cost the event loop and the worker a pass over every record for the same answers.
    // (Unchanged lists share their data, so this comparison is immediate.)
    if (m_indexCounter > 0 && library.tracks == m_tracks && library.playlists == m_playlists) {
        return;
    }
    m_tracks = library.tracks;
    m_playlists = library.playlists;
    m_positionsKnown = false;

    // The message holds a map per record: built on a pool thread from copies of the lists.
    const quint64 indexRun = ++m_indexCounter;
    m_preparingIndex = true;
    QFuture<IndexItems> building = QtConcurrent::run(&workerPool(), indexItems, m_tracks, m_playlists);
    whenFinished(building, this, [this, indexRun](QFuture<IndexItems> built) {
        IndexItems items = built.takeResult();
        _indexPrepared(indexRun, std::move(items.tracks), std::move(items.playlists));
    });
}

void SearchResultsController::_indexPrepared(quint64 indexRun, QVariantList tracks, QVariantList playlists)
{
    if (m_disposed || indexRun != m_indexCounter) {
        return;  // a newer library state is on its way
    }
    m_preparingIndex = false;
    whenFinished(m_worker.updateIndex(std::move(tracks), std::move(playlists)), this,
        [this, indexRun](const QFuture<void>& /*done*/) {
            // Results follow library changes: the query runs again over the new index, unless a newer
            // index update is already on its way (it will do the same).
            if (!m_disposed && indexRun == m_indexCounter) {
                _debounceSearch(m_query);
            }
        });
}

void SearchResultsController::_debounceSearch(const QString& query)
{
    m_debounce.stop();
    if (query.trimmed().isEmpty()) {
        // Answered at once, without the worker; a search still under way is now stale.
        ++m_searchCounter;
        setState({});
        return;
    }
    m_debounce.start();
}

void SearchResultsController::_runSearch(const QString& query)
{
    if (m_disposed) {
        return;
    }
    const quint64 searchRun = ++m_searchCounter;
    whenFinished(m_worker.search(query), this, [this, searchRun](const QFuture<SearchResponse>& answer) {
        if (m_disposed || searchRun != m_searchCounter || answer.resultCount() == 0) {
            return;
        }
        // Ids are mapped through the newest library state: records deleted meanwhile are left out.
        const SearchResponse response = answer.result();
        if (!m_positionsKnown) {
            m_trackPositions.clear();
            m_trackPositions.reserve(m_tracks.size());
            for (qsizetype i = 0; i < m_tracks.size(); ++i) {
                m_trackPositions.insert(m_tracks.at(i).id, i);
            }
            m_playlistPositions.clear();
            for (qsizetype i = 0; i < m_playlists.size(); ++i) {
                m_playlistPositions.insert(m_playlists.at(i).id, i);
            }
            m_positionsKnown = true;
        }
        QList<qsizetype> positions;
        positions.reserve(response.trackIds.size());
        for (const qint64 id : response.trackIds) {
            if (const auto position = m_trackPositions.constFind(id); position != m_trackPositions.cend()) {
                positions.append(*position);
            }
        }
        SearchResults next;
        next.tracks = TrackView(m_tracks, std::move(positions));
        for (const qint64 id : response.playlistIds) {
            if (const auto position = m_playlistPositions.constFind(id);
                position != m_playlistPositions.cend()) {
                next.playlists.append(m_playlists.at(*position));
            }
        }
        setState(std::move(next));
    });
}

void SearchResultsController::setState(SearchResults next)
{
    if (m_disposed || next == m_state) {
        return;
    }
    SearchResults previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
    // Results over records the library has replaced may be their last owner.
    QList<Track> records = previous.tracks.records();
    previous = {};
    releaseOffEventLoop(std::move(records));
}

}  // namespace corvan
