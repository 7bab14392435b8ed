#include "screens/track_list_paged.h"

#include "l10n/app_localizations.h"
#include "state/playlist_selection_controller.h"
#include "state/track_selection_controller.h"
#include "widgets/artwork_thumb.h"
#include "widgets/pulse_highlight.h"
#include "widgets/track_tile.h"

#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <cmath>

namespace corvan {

namespace {

// The standard ease-out: a cubic Bézier through (0, 0) and (0.58, 1).
QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

}  // namespace

TrackListPaged::TrackListPaged(
    TrackSelectionController& selection, PlaylistSelectionController& playlistSelection, QWidget* parent)
    : PagedListView(parent),
      m_selection(selection),
      m_playlistSelection(playlistSelection)
{
    setObjectName(QStringLiteral("trackList"));
    setContextMenuPolicy(Qt::PreventContextMenu);
    m_pulse = new PulseHighlight(this);
    connect(m_pulse, &PulseHighlight::valueChanged, this, &PagedListView::updateCurrentRows);
    connect(ArtworkThumb::decodes(), &ArtworkDecodes::more, this, [this] { update(); });
    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, [this] {
        m_pressPosition.reset();
        _dragStart(mapToGlobal(m_latestPointer));
    });
    m_autoScrollTimer.setInterval(autoScrollTickMs);
    connect(&m_autoScrollTimer, &QTimer::timeout, this, &TrackListPaged::_autoScrollTick);
    m_ringTimer.setInterval(ringTickMs);
    connect(&m_ringTimer, &QTimer::timeout, this, [this] {
        m_ringAngle = std::fmod(m_ringAngle + 12.0, 360.0);
        update();
    });
    connect(
        &m_selection, &TrackSelectionController::stateChanged, this, &TrackListPaged::_onSelectionChanged);
    _onSelectionChanged();
    m_unknownArtist = AppLocalizations::of(this).commonUnknownArtist();
}

TrackListPaged::~TrackListPaged()
{
    m_autoScrollTimer.stop();
    m_longPressTimer.stop();
    m_ringTimer.stop();
}

void TrackListPaged::_onSelectionChanged()
{
    const TrackSelectionState& state = m_selection.state();
    m_selectionMode = state.selectionMode;
    m_selectedIds = QSet<qint64>(state.selectedIds.cbegin(), state.selectedIds.cend());
    update();
}

void TrackListPaged::setTracks(const TrackView& tracks)
{
    const bool newList = !tracks.sharesDataWith(m_tracks);
    m_tracks = tracks;
    if (newList) {
        m_markers.clear();
        // Rows of the old list no longer mean anything: a drag over them ends.
        _dragEnd();
        m_longPressTimer.stop();
        m_pressPosition.reset();
    }
    setItemCount(int(m_tracks.size()), newList);
}

void TrackListPaged::setPlayback(const PlaybackViewState& playback)
{
    const bool rowsChange = playback.currentTrack != m_playback.currentTrack
        || playback.isPlaying != m_playback.isPlaying || playback.scope != m_playback.scope;
    m_playback = playback;
    if (rowsChange) {
        _updatePulse();
        update();
    }
}

void TrackListPaged::_updatePulse()
{
    const bool active = m_playback.scope.type == ScopeType::all && m_playback.currentTrack.has_value();
    m_pulse->setFlags(active, active && m_playback.isPlaying);
}

bool TrackListPaged::isRowCurrent(int index) const
{
    return index >= 0 && index < m_tracks.size() && m_playback.scope.type == ScopeType::all
        && m_playback.currentTrack && m_playback.currentTrack->id == m_tracks.at(index).id;
}

void TrackListPaged::setFocusedIndex(int index)
{
    if (index == m_focusedIndex) {
        return;
    }
    const int previous = std::exchange(m_focusedIndex, index);
    updateRow(previous);
    if (index < 0) {
        return;
    }
    if (index >= visibleCount()) {
        setVisibleCount(qMin(itemCount(), index + 1));
    }
    updateRow(index);
    // Scrolled after the next frame, once the rows up to it exist.
    m_pendingFocusScroll = index;
    update();
}

void TrackListPaged::_scrollToPendingFocus()
{
    const std::optional<int> index = std::exchange(m_pendingFocusScroll, std::nullopt);
    if (!index || !itemExtent()) {
        return;
    }
    animateTo(*itemExtent() * *index, scrollToFocusMs, easeOut());
}

void TrackListPaged::setSyncContext(const TrackListSyncContext& context)
{
    if (context == m_sync) {
        return;
    }
    m_sync = context;
    m_markers.clear();
    update();
}

TrackSyncMarkers TrackListPaged::markersAt(int index)
{
    const Track& track = m_tracks.at(index);
    if (!_needsSyncFileCheck(m_sync.syncPossible, m_sync.sync, track)) {
        return {};
    }
    // The file check touches the disk: once per track until the list or the sync context changes.
    const auto cached = m_markers.constFind(track.id);
    if (cached != m_markers.cend()) {
        return *cached;
    }
    const TrackSyncMarkers markers
        = _trackSyncMarkers(m_sync.storagePath, m_sync.syncPossible, m_sync.sync, track);
    m_markers.insert(track.id, markers);
    return markers;
}

int TrackListPaged::measureRowHeight() const
{
    return TrackTile::height(font());
}

QString TrackListPaged::emptyText() const
{
    return AppLocalizations::of(this).homeNoTracksYet();
}

void TrackListPaged::itemExtentMeasured()
{
    if (m_focusedIndex >= 0 && !m_pendingFocusScroll) {
        m_pendingFocusScroll = m_focusedIndex;
    }
}

void TrackListPaged::paintEvent(QPaintEvent* event)
{
    m_ringPainted = false;
    PagedListView::paintEvent(event);
    if (m_ringPainted != m_ringTimer.isActive()) {
        m_ringPainted ? m_ringTimer.start() : m_ringTimer.stop();
    }
    if (m_pendingFocusScroll) {
        QTimer::singleShot(0, this, &TrackListPaged::_scrollToPendingFocus);
    }
}

void TrackListPaged::paintRow(QPainter& painter, int index, const QRect& rect)
{
    const Track& track = m_tracks.at(index);
    TrackTileState state;
    state.selected = m_selectedIds.contains(track.id);
    state.selectionMode = m_selectionMode;
    state.current = isRowCurrent(index);
    state.playing = state.current && m_playback.isPlaying;
    state.focused = index == m_focusedIndex;
    state.hovered = index == hoveredRow();
    state.markers = markersAt(index);
    state.artworkPath = _resolveArtworkPath(m_sync.storagePath, track);
    state.pulse = state.current ? m_pulse->value() : 0.0;
    state.ringAngle = m_ringAngle;
    m_ringPainted |= state.markers.inProgress;
    TrackTile::paint(painter, rect, track, state, font(), m_unknownArtist, devicePixelRatioF());
}

// ---- Pointer -------------------------------------------------------------------------------------------

int TrackListPaged::_indexFromGlobal(const QPoint& global, int maxIndex) const
{
    if (!itemExtent() || maxIndex < 0 || width() <= 0 || height() <= 0) {
        return -1;
    }
    const qreal y = std::clamp(qreal(mapFromGlobal(global).y()), 0.0, height() - 0.01);
    const int index = int(std::floor((y + scrollOffset()) / *itemExtent()));
    return std::clamp(index, 0, maxIndex);
}

void TrackListPaged::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (scrollbarMousePress(event)) {
        return;
    }
    m_latestPointer = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        m_pressPosition = event->position().toPoint();
        m_longPressTimer.start();
    } else if (event->button() == Qt::RightButton) {
        // The secondary button is a long press at once; dragging with it selects a range.
        m_longPressTimer.stop();
        m_pressPosition.reset();
        m_rightDrag = true;
        _dragStart(event->globalPosition().toPoint());
    }
}

void TrackListPaged::mouseMoveEvent(QMouseEvent* event)
{
    PagedListView::mouseMoveEvent(event);
    m_latestPointer = event->position().toPoint();
    if (m_pressPosition
        && (event->position().toPoint() - *m_pressPosition).manhattanLength() > longPressSlop) {
        m_longPressTimer.stop();
        m_pressPosition.reset();
    }
    if (m_dragging) {
        _dragMove(event->globalPosition().toPoint());
    }
    setCursor(hoveredRow() >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TrackListPaged::mouseReleaseEvent(QMouseEvent* event)
{
    if (scrollbarMouseRelease(event)) {
        return;
    }
    if (event->button() == Qt::RightButton && m_rightDrag) {
        m_rightDrag = false;
        _dragEnd();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (m_dragging) {
        _dragEnd();
        return;
    }
    if (m_pressPosition && m_longPressTimer.isActive()) {
        m_longPressTimer.stop();
        const QPoint press = *std::exchange(m_pressPosition, std::nullopt);
        const int row = rowAt(press);
        if (row >= 0) {
            _tapRow(row, press);
        }
    }
    m_pressPosition.reset();
}

void TrackListPaged::_tapRow(int index, const QPoint& position)
{
    const Track track = m_tracks.at(index);
    const TrackSyncMarkers markers = markersAt(index);
    if ((markers.unrecoverable || markers.quotaBlocked)
        && TrackTile::markerRect(rowRect(index)).contains(position)) {
        if (markers.unrecoverable) {
            _showUnrecoverableNotice(this);
        } else {
            _showQuotaNotice(this, m_sync.sync);
        }
        return;
    }
    if (m_selectionMode) {
        m_selection.toggle(track.id);
        return;
    }
    if (markers.any()) {
        return;
    }
    if (isRowCurrent(index)) {
        if (onTogglePlayPause) {
            onTogglePlayPause();
        }
    } else if (onPlayTrack) {
        onPlayTrack(track);
    }
}

void TrackListPaged::_dragStart(const QPoint& global)
{
    const int index = _indexFromGlobal(global, builtRowCount() - 1);
    if (!itemExtent() || index < 0) {
        return;
    }
    m_dragging = true;
    m_dragAnchor = index;
    m_dragLast = index;
    if (!m_selection.state().selectionMode) {
        m_playlistSelection.clear();
        m_selection.startSelection(m_tracks.at(index).id);
    }
    m_dragBase = m_selection.state().selectedIds;
    _applyDrag(index);
    m_lastPointer = global;
    m_dragStartPointer = global;
    _updateAutoScroll(global);
}

void TrackListPaged::_dragMove(const QPoint& global)
{
    if (!m_dragging) {
        return;
    }
    // The pointer and the edge speed follow every movement, even within one row, so that reaching the
    // edge zone starts the scrolling at once.
    m_lastPointer = global;
    _updateAutoScroll(global);
    const int index = _indexFromGlobal(global, builtRowCount() - 1);
    if (index < 0 || index == m_dragLast) {
        return;
    }
    m_dragLast = index;
    _applyDrag(index);
}

void TrackListPaged::_dragEnd()
{
    m_dragging = false;
    m_dragAnchor.reset();
    m_dragLast.reset();
    m_lastPointer.reset();
    m_dragStartPointer.reset();
    m_dragBase.clear();
    m_velocity = 0;
    m_autoScrollTimer.stop();
}

void TrackListPaged::_applyDrag(int index)
{
    if (!m_dragAnchor) {
        return;
    }
    QList<qint64> ids = m_dragBase;
    const int from = qMin(*m_dragAnchor, index);
    const int to = qMin(qMax(*m_dragAnchor, index), int(m_tracks.size()) - 1);
    for (int i = from; i <= to; ++i) {
        ids.append(m_tracks.at(i).id);
    }
    m_selection.setSelection(ids);
}

qreal TrackListPaged::_autoScrollVelocity(qreal y, qreal height)
{
    if (y < edgeZone) {
        return -(std::clamp((edgeZone - y) / edgeZone, 0.0, 1.0) * 16 + 2);
    }
    if (y > height - edgeZone) {
        return std::clamp((y - (height - edgeZone)) / edgeZone, 0.0, 1.0) * 16 + 2;
    }
    return 0;
}

void TrackListPaged::_updateAutoScroll(const QPoint& global)
{
    // Edge scrolling waits until the pointer moves: a long press on a row near an edge, or the selection
    // bar appearing and moving the list under a still pointer, must not start the list racing by itself.
    if (m_dragStartPointer && global != *m_dragStartPointer) {
        m_dragStartPointer.reset();
    }
    m_velocity = !m_dragStartPointer ? _autoScrollVelocity(mapFromGlobal(global).y(), height()) : 0.0;
    if (m_velocity == 0) {
        m_autoScrollTimer.stop();
    } else if (!m_autoScrollTimer.isActive()) {
        m_autoScrollTimer.start();
    }
}

void TrackListPaged::_autoScrollTick()
{
    if (!m_dragging || m_velocity == 0) {
        m_autoScrollTimer.stop();
        return;
    }
    const qreal next = std::clamp(scrollOffset() + m_velocity, 0.0, maxScrollOffset());
    if (next != scrollOffset()) {
        jumpTo(next);
        if (m_lastPointer) {
            const QPoint pointer = *m_lastPointer;
            _dragMove(pointer);
        }
    }
}

void TrackListPaged::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        m_unknownArtist = AppLocalizations::of(this).commonUnknownArtist();
        update();
    }
    PagedListView::changeEvent(event);
}

bool TrackListPaged::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = rowAt(help->pos());
        if (row >= 0 && TrackTile::markerRect(rowRect(row)).contains(help->pos())) {
            const TrackSyncMarkers markers = markersAt(row);
            const AppLocalizations& l10n = AppLocalizations::of(this);
            if (markers.unrecoverable) {
                QToolTip::showText(help->globalPos(), l10n.trackSyncUnrecoverableTooltip(), this);
                return true;
            }
            if (markers.quotaBlocked) {
                QToolTip::showText(help->globalPos(), l10n.homeSyncLimitsExceeded(), this);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return PagedListView::event(event);
}

}  // namespace corvan
