/*
 * Draws a column of playlists and turns mouse input on its rows into playing, opening or selecting
 * one. The list and the playback state are handed in through setters, while the selection is
 * copied from its controller on stateChanged, so painting reads the widget's own copies. A left
 * press stores its point and starts a timer; then either a release passes the point to _tapRow or
 * the timer passes it to _longPressRow. Whichever comes first empties m_pressPosition, so one
 * press acts at most once.
 */
#include "screens/playlist_list_paged.h"

#include "l10n/app_localizations.h"
#include "state/playlist_selection_controller.h"
#include "state/track_selection_controller.h"
#include "widgets/playlist_tile.h"
#include "widgets/pulse_highlight.h"
#include "widgets/track_tile.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>

namespace corvan {

PlaylistListPaged::PlaylistListPaged(
    PlaylistSelectionController& selection, TrackSelectionController& trackSelection, QWidget* parent)
    : PagedListView(parent),
      m_selection(selection),
      m_trackSelection(trackSelection)
{
    setObjectName(QStringLiteral("playlistList"));
    m_pulse = new PulseHighlight(this);
    connect(m_pulse, &PulseHighlight::valueChanged, this, &PagedListView::updateCurrentRows);
    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, [this] {
        // The press is taken out before the row is handled, so the release that follows finds none
        // and does not count as a tap as well.
        const std::optional<QPoint> press = std::exchange(m_pressPosition, std::nullopt);
        if (press) {
            _longPressRow(rowAt(*press));
        }
    });
    connect(&m_selection, &PlaylistSelectionController::stateChanged, this,
        &PlaylistListPaged::_onSelectionChanged);
    // Takes over a selection that was already there before this widget connected.
    _onSelectionChanged();
}

void PlaylistListPaged::_onSelectionChanged()
{
    const PlaylistSelectionState& state = m_selection.state();
    m_selectionMode = state.selectionMode;
    // A set, because paintRow looks up the playlist's id on each row it draws.
    m_selectedIds = QSet<qint64>(state.selectedIds.cbegin(), state.selectedIds.cend());
    update();
}

void PlaylistListPaged::setPlaylists(const QList<Playlist>& playlists)
{
    // QList shares its data between copies, so an equal pointer and size mean the very list
    // already held. A list with its own buffer counts as new, even if its contents are equal.
    const bool newList
        = playlists.constData() != m_playlists.constData() || playlists.size() != m_playlists.size();
    m_playlists = playlists;
    setItemCount(int(m_playlists.size()), newList);
    _updatePulse();
}

void PlaylistListPaged::setPlayback(const PlaybackViewState& playback)
{
    // Of the playback state, the rows show just these two values. Other changes are stored without
    // a repaint.
    const bool rowsChange = playback.isPlaying != m_playback.isPlaying || playback.scope != m_playback.scope;
    m_playback = playback;
    if (rowsChange) {
        _updatePulse();
        update();
    }
}

void PlaylistListPaged::_updatePulse()
{
    const bool active
        = m_playback.scope.type == ScopeType::playlist && m_playback.scope.playlistId.has_value();
    m_pulse->setFlags(active, active && m_playback.isPlaying);
}

void PlaylistListPaged::setFocusedIndex(int index)
{
    if (index == m_focusedIndex) {
        return;
    }
    // The exchange yields the old index, so the row losing the mark is repainted as well as the
    // one gaining it. Either index may be −1.
    updateRow(std::exchange(m_focusedIndex, index));
    updateRow(index);
}

bool PlaylistListPaged::isRowCurrent(int index) const
{
    // An empty playlistId compares unequal to any id, so a scope without one marks no row.
    return index >= 0 && index < m_playlists.size() && m_playback.scope.type == ScopeType::playlist
        && m_playback.scope.playlistId == m_playlists.at(index).id;
}

int PlaylistListPaged::measureRowHeight() const
{
    return PlaylistTile::height(font());
}

QString PlaylistListPaged::emptyText() const
{
    return AppLocalizations::of(this).homeNoPlaylistsYetPlain();
}

void PlaylistListPaged::paintRow(QPainter& painter, int index, const QRect& rect)
{
    const Playlist& playlist = m_playlists.at(index);
    PlaylistTileState state;
    state.selected = m_selectedIds.contains(playlist.id);
    state.selectionMode = m_selectionMode;
    state.current = isRowCurrent(index);
    state.playing = state.current && m_playback.isPlaying;
    state.focused = index == m_focusedIndex;
    state.hovered = index == hoveredRow();
    state.moreHovered = state.hovered && PlaylistTile::moreButtonRect(rect).contains(pointerPosition());
    state.pulse = state.current ? m_pulse->value() : 0.0;
    PlaylistTile::paint(painter, rect, playlist, state, font(),
        AppLocalizations::of(this).playlistTracksCount(int(playlist.entries.size())));
}

void PlaylistListPaged::hoveredRowChanged(int, int)
{
    setCursor(hoveredRow() >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void PlaylistListPaged::_tapRow(int index, const QPoint& position)
{
    if (index < 0 || index >= m_playlists.size()) {
        return;
    }
    // A copy, since the callback may lead to setPlaylists, which would leave a reference into
    // m_playlists dangling.
    const Playlist playlist = m_playlists.at(index);
    // In selection mode the button area is no exception: a tap there toggles the row like a tap
    // elsewhere.
    if (!m_selectionMode && PlaylistTile::moreButtonRect(rowRect(index)).contains(position)) {
        if (onOpenPlaylist) {
            onOpenPlaylist(playlist);
        }
        return;
    }
    if (m_selectionMode) {
        m_selection.toggle(playlist.id);
    } else if (onPlayPlaylist) {
        onPlayPlaylist(playlist);
    }
}

void PlaylistListPaged::_longPressRow(int index)
{
    if (index < 0 || index >= m_playlists.size() || m_selectionMode) {
        return;
    }
    // The track selection goes first, so that the two lists do not both hold a selection when this
    // one starts.
    m_trackSelection.clear();
    m_selection.startSelection(m_playlists.at(index).id);
}

void PlaylistListPaged::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (scrollbarMousePress(event)) {
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_pressPosition = event->position().toPoint();
        m_longPressTimer.start();
    }
}

void PlaylistListPaged::mouseMoveEvent(QMouseEvent* event)
{
    PagedListView::mouseMoveEvent(event);
    // The distance is the sum of both axes: from (10, 10) to (20, 18) is 18 and still a tap, to
    // (20, 19) is 19 and cancels the tap and the long press.
    if (m_pressPosition
        && (event->position().toPoint() - *m_pressPosition).manhattanLength() > longPressSlop) {
        m_longPressTimer.stop();
        m_pressPosition.reset();
    }
    // The "more" button's hover look follows the pointer inside a row.
    updateRow(hoveredRow());
}

void PlaylistListPaged::mouseReleaseEvent(QMouseEvent* event)
{
    if (scrollbarMouseRelease(event) || event->button() != Qt::LeftButton) {
        return;
    }
    // A timer that no longer runs means the long press has fired or the pointer has moved too far.
    // The row is taken from the press point, so a small drift into the next row does not change
    // the target.
    if (m_pressPosition && m_longPressTimer.isActive()) {
        m_longPressTimer.stop();
        const QPoint press = *std::exchange(m_pressPosition, std::nullopt);
        _tapRow(rowAt(press), press);
    }
    m_pressPosition.reset();
}

void PlaylistListPaged::contextMenuEvent(QContextMenuEvent* event)
{
    // A secondary click is a long press.
    event->accept();
    // Ends a left press still being timed, which could otherwise start a second long press. A
    // context menu asked for by keyboard is accepted but selects nothing.
    m_longPressTimer.stop();
    m_pressPosition.reset();
    if (event->reason() == QContextMenuEvent::Mouse) {
        _longPressRow(rowAt(event->pos()));
    }
}

bool PlaylistListPaged::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = rowAt(help->pos());
        // The same condition under which _tapRow opens the playlist, so the tooltip appears just
        // where a click would do that.
        if (row >= 0 && !m_selectionMode
            && PlaylistTile::moreButtonRect(rowRect(row)).contains(help->pos())) {
            QToolTip::showText(help->globalPos(), AppLocalizations::of(this).playlistTracksTooltip(), this);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return PagedListView::event(event);
}

}  // namespace corvan
