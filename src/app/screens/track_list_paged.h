#pragma once

#include "models/track.h"
#include "models/track_view.h"
#include "screens/home_sync.h"
#include "state/playback_controller.h"
#include "widgets/paged_list_view.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QTimer>

#include <functional>
#include <optional>

namespace corvan {

class PlaylistSelectionController;
class PulseHighlight;
class TrackSelectionController;

// What the track rows need to know to show their sync markers and artwork.
struct TrackListSyncContext {
    std::optional<QString> storagePath;  // the selected storage's path
    bool syncPossible = false;
    SyncState sync;

    friend bool operator==(const TrackListSyncContext&, const TrackListSyncContext&) = default;
};

// The left column of the home screen: the tracks it is given, paged, with the current track's pulsing
// highlight, play on click (pause or resume on the current row), multi-selection by long press and drag
// (with automatic scrolling near the top and bottom edges), per-row sync markers, and scrolling to the
// keyboard focus. A secondary click acts as a long press, and a secondary-button drag selects at once.
class TrackListPaged final : public PagedListView {
    Q_OBJECT

public:
    static constexpr qreal edgeZone = 56;
    static constexpr int autoScrollTickMs = 16;
    static constexpr int scrollToFocusMs = 120;
    static constexpr int longPressMs = 500;
    static constexpr int longPressSlop
        = 18;  // pointer travel that turns a press into neither tap nor long press
    static constexpr int ringTickMs = 33;

    TrackListPaged(
        TrackSelectionController& selection, PlaylistSelectionController& playlistSelection, QWidget* parent);
    ~TrackListPaged() override;

    // A list with other data than the last one (another list object) starts again at 15 rows.
    void setTracks(const TrackView& tracks);
    const TrackView& tracks() const { return m_tracks; }
    void setPlayback(const PlaybackViewState& playback);
    // −1 for no focus mark. A new index of 0 or more builds rows up to it and scrolls it into view.
    void setFocusedIndex(int index);
    int focusedIndex() const { return m_focusedIndex; }
    void setSyncContext(const TrackListSyncContext& context);

    std::function<void(const Track& track)> onPlayTrack;
    std::function<void()> onTogglePlayPause;

    // The row under a global point, clamped to 0 to `maxIndex`; −1 without a measured row height, a
    // negative `maxIndex` or an empty widget.
    int _indexFromGlobal(const QPoint& global, int maxIndex) const;
    // The long-press drag selection; points are global.
    void _dragStart(const QPoint& global);
    void _dragMove(const QPoint& global);
    void _dragEnd();
    void _autoScrollTick();
    bool isDragging() const { return m_dragging; }
    qreal autoScrollVelocity() const { return m_velocity; }
    const QTimer& autoScrollTimer() const { return m_autoScrollTimer; }
    // The auto-scroll speed for a pointer at `y` in a list `height` units high (negative upwards).
    static qreal _autoScrollVelocity(qreal y, qreal height);

    bool isRowCurrent(int index) const override;
    TrackSyncMarkers markersAt(int index);
    PulseHighlight& pulse() const { return *m_pulse; }

public:
    QString emptyText() const override;

protected:
    int measureRowHeight() const override;
    void paintRow(QPainter& painter, int index, const QRect& rect) override;
    void itemExtentMeasured() override;

    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _tapRow(int index, const QPoint& position);
    void _applyDrag(int index);
    void _updateAutoScroll(const QPoint& global);
    void _scrollToPendingFocus();
    void _updatePulse();
    void _onSelectionChanged();

    TrackSelectionController& m_selection;
    PlaylistSelectionController& m_playlistSelection;
    TrackView m_tracks;
    PlaybackViewState m_playback;
    int m_focusedIndex = -1;
    std::optional<int> m_pendingFocusScroll;
    TrackListSyncContext m_sync;
    QHash<qint64, TrackSyncMarkers> m_markers;
    QSet<qint64> m_selectedIds;
    bool m_selectionMode = false;
    PulseHighlight* m_pulse;
    QString m_unknownArtist;

    // Pointer.
    QTimer m_longPressTimer;
    std::optional<QPoint> m_pressPosition;  // a left press that may still become a tap or a long press
    QPoint m_latestPointer;  // where the pointer was last seen, in this widget
    bool m_rightDrag = false;

    // Drag selection.
    bool m_dragging = false;
    std::optional<int> m_dragAnchor;
    std::optional<int> m_dragLast;
    QList<qint64> m_dragBase;
    std::optional<QPoint> m_lastPointer;
    // Where the drag began, until the pointer first moves; edge scrolling waits for that move.
    std::optional<QPoint> m_dragStartPointer;
    qreal m_velocity = 0;
    QTimer m_autoScrollTimer;

    // The in-progress ring turns while a painted row shows it.
    QTimer m_ringTimer;
    qreal m_ringAngle = 0;
    bool m_ringPainted = false;
};

}  // namespace corvan
