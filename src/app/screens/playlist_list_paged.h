#pragma once

#include "models/playlist.h"
#include "state/playback_controller.h"
#include "widgets/paged_list_view.h"

#include <QList>
#include <QSet>
#include <QTimer>

#include <functional>
#include <optional>

namespace corvan {

class PlaylistSelectionController;
class PulseHighlight;
class TrackSelectionController;

// The right column of the home screen: the playlists it is given, paged like the track list. A click
// plays a playlist (or toggles it in selection mode), a long press starts selecting playlists, and each
// row's "more" button opens the playlist's tracks.
class PlaylistListPaged final : public PagedListView {
    Q_OBJECT

public:
    static constexpr int longPressMs = 500;
    static constexpr int longPressSlop = 18;

    PlaylistListPaged(
        PlaylistSelectionController& selection, TrackSelectionController& trackSelection, QWidget* parent);

    void setPlaylists(const QList<Playlist>& playlists);
    const QList<Playlist>& playlists() const { return m_playlists; }
    void setPlayback(const PlaybackViewState& playback);
    // −1 for no focus mark. The playlist column does not scroll to the focus.
    void setFocusedIndex(int index);
    int focusedIndex() const { return m_focusedIndex; }

    std::function<void(const Playlist& playlist)> onPlayPlaylist;
    std::function<void(const Playlist& playlist)> onOpenPlaylist;

    bool isRowCurrent(int index) const override;
    void _tapRow(int index, const QPoint& position);
    void _longPressRow(int index);
    PulseHighlight& pulse() const { return *m_pulse; }

public:
    QString emptyText() const override;

protected:
    int measureRowHeight() const override;
    void paintRow(QPainter& painter, int index, const QRect& rect) override;
    void hoveredRowChanged(int previous, int current) override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _onSelectionChanged();
    void _updatePulse();

    PlaylistSelectionController& m_selection;
    TrackSelectionController& m_trackSelection;
    QList<Playlist> m_playlists;
    PlaybackViewState m_playback;
    int m_focusedIndex = -1;
    QSet<qint64> m_selectedIds;
    bool m_selectionMode = false;
    PulseHighlight* m_pulse;
    QTimer m_longPressTimer;
    std::optional<QPoint> m_pressPosition;
};

}  // namespace corvan
