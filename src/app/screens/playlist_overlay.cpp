#include "screens/playlist_overlay.h"

#include "core/async.h"
#include "core/worker.h"
#include "l10n/app_localizations.h"
#include "screens/home_sync.h"
#include "state/library_controller.h"
#include "theme/app_theme.h"
#include "widgets/artwork_thumb.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/pulse_highlight.h"
#include "widgets/row_text.h"
#include "widgets/track_tile.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kMaxShownRows = 7;

}  // namespace

// ---- PlaylistOverlayList ---------------------------------------------------------------------------------

PlaylistOverlayList::PlaylistOverlayList(QWidget* parent) : PagedListView(parent)
{
    setObjectName(u"playlistOverlayList"_s);
    m_pulse = new PulseHighlight(this);
    connect(m_pulse, &PulseHighlight::valueChanged, this, &PagedListView::updateCurrentRows);
}

void PlaylistOverlayList::setRows(const QList<Track>& tracks, const std::optional<QString>& storagePath)
{
    const bool first = m_tracks.isEmpty() && itemCount() == 0;
    m_tracks = tracks;
    m_storagePath = storagePath;
    // The same playlist stays in place while its rows change.
    setItemCount(int(m_tracks.size()), first);
}

void PlaylistOverlayList::setCurrent(std::optional<qint64> trackId, bool playing)
{
    if (trackId == m_currentId && playing == m_currentPlaying) {
        return;
    }
    m_currentId = trackId;
    m_currentPlaying = playing;
    m_pulse->setFlags(trackId.has_value(), trackId.has_value() && playing);
    update();
}

bool PlaylistOverlayList::isRowCurrent(int index) const
{
    return m_currentId && index >= 0 && index < m_tracks.size() && m_tracks.at(index).id == *m_currentId;
}

QRect PlaylistOverlayList::deleteButtonRect(const QRect& row)
{
    return QRect(row.right() - padding - deleteSize + 6, row.top() + (row.height() - 1 - deleteSize) / 2,
        deleteSize, deleteSize);
}

int PlaylistOverlayList::measureRowHeight() const
{
    return qMax(ArtworkThumb::overlaySize, rowTextHeight(font())) + 2 * 9 + 1;
}

QString PlaylistOverlayList::emptyText() const
{
    return AppLocalizations::of(this).playlistOverlayNoTracks();
}

void PlaylistOverlayList::paintRow(QPainter& painter, int index, const QRect& rect)
{
    const Track& track = m_tracks.at(index);
    const bool hovered = index == hoveredRow();
    painter.save();
    painter.fillRect(rect, rowBackground(false, hovered, isRowCurrent(index) ? m_pulse->value() : 0.0));
    const int midY = rect.top() + (rect.height() - 1) / 2;
    int x = rect.left() + padding;
    ArtworkThumb::paint(painter,
        QRectF(
            x, midY - ArtworkThumb::overlaySize / 2.0, ArtworkThumb::overlaySize, ArtworkThumb::overlaySize),
        _resolveArtworkPath(m_storagePath, track), ArtworkThumb::overlayIcon, devicePixelRatioF());
    x += ArtworkThumb::overlaySize + 12;
    const QRect button = deleteButtonRect(rect);
    const int textWidth = qMax(0, button.left() - 8 - x);
    const QString artist = track.artist && !track.artist->isEmpty()
        ? *track.artist
        : AppLocalizations::of(this).commonUnknownArtist();
    paintRowText(painter, font(), x, midY, textWidth, track.title, artist);
    const bool deleteHovered = hovered && button.contains(pointerPosition());
    if (deleteHovered) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x3a, 0x22, 0x28));
        painter.drawEllipse(QRectF(button).adjusted(2, 2, -2, -2));
    }
    icons::paint(painter, QRectF(button).adjusted(8, 8, -8, -8), u"delete"_s,
        deleteHovered ? QColor(theme::error) : QColor(theme::mutedText));
    if (index + 1 < builtRowCount()) {
        painter.fillRect(QRect(rect.left() + padding, rect.bottom(), rect.width() - 2 * padding, 1),
            QColor(0x1e, 0x27, 0x36));
    }
    painter.restore();
}

void PlaylistOverlayList::hoveredRowChanged(int, int)
{
    setCursor(hoveredRow() >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void PlaylistOverlayList::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (scrollbarMousePress(event)) {
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_pressPosition = event->position().toPoint();
    }
}

void PlaylistOverlayList::mouseMoveEvent(QMouseEvent* event)
{
    PagedListView::mouseMoveEvent(event);
    updateRow(hoveredRow());
}

void PlaylistOverlayList::mouseReleaseEvent(QMouseEvent* event)
{
    if (scrollbarMouseRelease(event) || event->button() != Qt::LeftButton || !m_pressPosition) {
        return;
    }
    const QPoint press = *std::exchange(m_pressPosition, std::nullopt);
    if (rowAt(press) == rowAt(event->position().toPoint())) {
        _tapRow(rowAt(press), press);
    }
}

void PlaylistOverlayList::_tapRow(int index, const QPoint& position)
{
    if (index < 0 || index >= m_tracks.size()) {
        return;
    }
    const Track track = m_tracks.at(index);
    if (deleteButtonRect(rowRect(index)).contains(position)) {
        if (onDelete) {
            onDelete(track);
        }
    } else if (onTap) {
        onTap(track);
    }
}

// ---- PlaylistOverlay -------------------------------------------------------------------------------------

namespace {

QList<PlaylistEntry> newestFirst(QList<PlaylistEntry> entries)
{
    std::stable_sort(entries.begin(), entries.end(),
        [](const PlaylistEntry& a, const PlaylistEntry& b) { return a.addedAt > b.addedAt; });
    return entries;
}

// Where each entry's track is among the library's records (-1: not there). One pass over the library
// with a table of the playlist's ids (a few thousand at most): cheaper than a table of the whole
// library's, which every change would build again.
void findPositions(const QList<PlaylistEntry>& entries, const QList<Track>& libraryTracks,
    QHash<qint64, qsizetype>& positions)
{
    positions.clear();
    positions.reserve(entries.size());
    for (const PlaylistEntry& entry : entries) {
        positions.insert(entry.trackId, -1);
    }
    for (qsizetype i = 0; i < libraryTracks.size(); ++i) {
        if (const auto found = positions.find(libraryTracks.at(i).id);
            found != positions.end() && *found < 0) {
            *found = i;
        }
    }
}

QList<Track> tracksAt(const QList<PlaylistEntry>& entries, const QList<Track>& libraryTracks,
    const QHash<qint64, qsizetype>& positions)
{
    QList<Track> tracks;
    tracks.reserve(entries.size());
    for (const PlaylistEntry& entry : entries) {
        const qsizetype index = positions.value(entry.trackId, -1);
        if (index >= 0) {
            tracks.append(libraryTracks.at(index));
        }
    }
    return tracks;
}

}  // namespace

QList<Track> PlaylistOverlay::_tracksOf(const Playlist& playlist, const QList<Track>& libraryTracks)
{
    const QList<PlaylistEntry> entries = newestFirst(playlist.entries);
    QHash<qint64, qsizetype> positions;
    findPositions(entries, libraryTracks, positions);
    return tracksAt(entries, libraryTracks, positions);
}

PlaylistOverlay::PlaylistOverlay(LibraryController& library, PlaybackController* playback, Playlist playlist,
    ModalLayer& layer, QWidget* parent)
    : QWidget(parent),
      m_library(library),
      m_playback(playback),
      m_playlist(std::move(playlist)),
      m_layer(layer)
{
    setObjectName(u"playlistOverlay"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A grip, as on every bottom sheet.
    auto* grip = new QWidget(this);
    grip->setFixedSize(40, 4);
    grip->setStyleSheet(u"background: #3B475A; border-radius: 2px;"_s);
    layout->addSpacing(10);
    layout->addWidget(grip, 0, Qt::AlignHCenter);
    m_title = new QLabel(this);
    m_title->setObjectName(u"playlistOverlayTitle"_s);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_title->setContentsMargins(20, 12, 20, 10);
    layout->addWidget(m_title);
    m_empty = new QLabel(this);
    m_empty->setObjectName(u"playlistOverlayEmpty"_s);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(u"color: #8B97A8;"_s);
    m_empty->setMinimumHeight(96);
    layout->addWidget(m_empty);
    m_list = new PlaylistOverlayList(this);
    m_list->setCornerRadius(10);
    auto* listRow = new QHBoxLayout();
    listRow->setContentsMargins(8, 0, 8, 0);
    listRow->addWidget(m_list);
    layout->addLayout(listRow);
    layout->addSpacing(14);

    m_list->onTap = [this](const Track& track) { _onTap(track); };
    m_list->onDelete = [this](const Track& track) {
        const QList<qint64> ids {track.id};
        runDetached(m_library.removeTracksFromPlaylist(m_playlist.id, ids), u"Playlist edit failed: "_s);
    };
    connect(&m_library, &LibraryController::stateChanged, this, &PlaylistOverlay::_onLibraryChanged);
    if (m_playback != nullptr) {
        // Playback changes (the position among them, several times a second) only move the current mark.
        connect(m_playback, &PlaybackController::stateChanged, this, &PlaylistOverlay::_updateCurrent);
    }
    _rebuild();
}

PlaylistOverlay::~PlaylistOverlay()
{
    releaseOffEventLoop(std::move(m_shownFrom));
}

QString PlaylistOverlay::title() const
{
    return m_title->text();
}

bool PlaylistOverlay::showsEmptyText() const
{
    return !m_empty->isHidden();
}

void PlaylistOverlay::_onLibraryChanged()
{
    const LibraryState& library = m_library.state();
    const auto found = std::find_if(library.playlists.cbegin(), library.playlists.cend(),
        [this](const Playlist& p) { return p.id == m_playlist.id; });
    const bool samePlaylist = found == library.playlists.cend() || *found == m_playlist;
    const bool sameTracks = library.tracks.constData() == m_shownFrom.constData()
        && library.tracks.size() == m_shownFrom.size();
    const std::optional<QString> storagePath
        = library.storage ? std::optional<QString>(library.storage->path) : std::nullopt;
    // Playback saves its context on every change of track: the rows stay as they are.
    if (samePlaylist && sameTracks && storagePath == m_shownStoragePath) {
        return;
    }
    _rebuild();
}

void PlaylistOverlay::_rebuild()
{
    const LibraryState& library = m_library.state();
    const auto found = std::find_if(library.playlists.cbegin(), library.playlists.cend(),
        [this](const Playlist& p) { return p.id == m_playlist.id; });
    if (found != library.playlists.cend()) {
        m_playlist = *found;
    }
    // Kept to tell a later change of the library's records from one that left them alone; the copy let
    // go of may be the last one of a whole library.
    const bool sameTracks = library.tracks.constData() == m_shownFrom.constData()
        && library.tracks.size() == m_shownFrom.size();
    releaseOffEventLoop(std::exchange(m_shownFrom, library.tracks));
    m_shownStoragePath = library.storage ? std::optional<QString>(library.storage->path) : std::nullopt;
    // An edit of the playlist over the same records (a row deleted) finds its tracks where they were.
    const QList<PlaylistEntry> entries = newestFirst(m_playlist.entries);
    const bool allKnown = sameTracks
        && std::all_of(entries.cbegin(), entries.cend(),
            [this](const PlaylistEntry& e) { return m_positions.contains(e.trackId); });
    if (!allKnown) {
        findPositions(entries, library.tracks, m_positions);
    }
    const QList<Track> tracks = tracksAt(entries, library.tracks, m_positions);
    m_title->setText(m_playlist.name);
    m_empty->setText(AppLocalizations::of(this).playlistOverlayNoTracks());
    m_empty->setVisible(tracks.isEmpty());
    m_list->setVisible(!tracks.isEmpty());
    const std::optional<QString> storagePath
        = library.storage ? std::optional<QString>(library.storage->path) : std::nullopt;
    m_list->setRows(tracks, storagePath);
    _updateCurrent();

    // The sheet is as tall as its rows, up to seven of them; more scroll.
    const int rowHeight = m_list->itemExtent() ? int(*m_list->itemExtent()) : 59;
    const int listHeight
        = tracks.isEmpty() ? 0 : int(qMin<qsizetype>(tracks.size(), kMaxShownRows)) * rowHeight;
    m_list->setFixedHeight(qMax(listHeight, 1));
    layout()->activate();
    const int sheetHeight = layout()->sizeHint().height();
    setFixedHeight(sheetHeight);
    parentWidget()->setFixedHeight(sheetHeight);
    m_layer.relayout();
}

void PlaylistOverlay::_updateCurrent()
{
    std::optional<qint64> current;
    bool playing = false;
    if (m_playback != nullptr) {
        const PlaybackViewState& playback = m_playback->state();
        if (playback.scope == PlaybackScope::forPlaylist(m_playlist.id) && playback.currentTrack) {
            current = playback.currentTrack->id;
            playing = playback.isPlaying;
        }
    }
    m_list->setCurrent(current, playing);
}

void PlaylistOverlay::_onTap(const Track& track)
{
    m_layer.close();
    if (m_playback == nullptr) {
        return;
    }
    const PlaybackViewState& playback = m_playback->state();
    const PlaybackScope scope = PlaybackScope::forPlaylist(m_playlist.id);
    if (playback.scope == scope && playback.currentTrack && playback.currentTrack->id == track.id) {
        runDetached(m_playback->togglePlayPause(), u"Playback failed: "_s);
    } else {
        runDetached(m_playback->playTrack(track, scope), u"Playback failed: "_s);
    }
}

void PlaylistOverlay::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _rebuild();
    }
    QWidget::changeEvent(event);
}

ModalLayer* showPlaylistOverlay(
    QWidget* anchor, LibraryController& library, PlaybackController* playback, const Playlist& playlist)
{
    QWidget* host = overlayHostOf(anchor);
    if (host == nullptr) {
        return nullptr;
    }
    auto* layer = new ModalLayer(host, ModalLayer::Kind::sheet);
    layer->setObjectName(u"playlistOverlaySheet"_s);
    auto* layout = new QVBoxLayout(layer->panel());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* overlay = new PlaylistOverlay(library, playback, playlist, *layer, layer->panel());
    layout->addWidget(overlay);
    layer->open();
    return layer;
}

}  // namespace corvan
