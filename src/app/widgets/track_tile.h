#pragma once

#include "models/track.h"
#include "state/track_sync_markers.h"

#include <QColor>
#include <QFont>
#include <QRect>

#include <optional>

class QPainter;

namespace corvan {

// Row colours shared by the track rows, the playlist rows and the playlist overlay: #182133 when
// selected, else #121825; mixed 60 % towards #1E293B when hovered or focused; then towards the primary
// colour by the pulse value.
QColor rowBackground(bool selected, bool hoveredOrFocused, double pulse);
QColor mixColors(const QColor& from, const QColor& to, double amount);
// The 20-unit circular mark of selection mode: filled with a check when selected, outlined otherwise.
void paintSelectionMark(QPainter& painter, const QRectF& circle, bool selected);
// A small progress ring turned by `angle` degrees.
void paintProgressRing(QPainter& painter, const QRectF& box, qreal angle);

// What a track row shows besides its track.
struct TrackTileState {
    bool selected = false;
    bool selectionMode = false;
    bool current = false;
    bool playing = false;
    bool focused = false;
    bool hovered = false;
    TrackSyncMarkers markers;
    std::optional<QString> artworkPath;
    double pulse = 0;  // from the list's PulseHighlight, for the current row
    qreal ringAngle = 0;  // of the in-progress ring, degrees
};

// A track row, painted by the track list: the selection mark in selection mode, the 44-unit artwork,
// the title (semi-bold) over the artist (grey, "Unknown artist" when empty), at most one sync marker at
// the right, and a thin divider at the bottom.
class TrackTile {
public:
    static constexpr int padding = 14;
    static constexpr int markerSize = 22;

    static int height(const QFont& font);
    static void paint(QPainter& painter, const QRect& rect, const Track& track, const TrackTileState& state,
        const QFont& font, const QString& unknownArtist, qreal devicePixelRatio);
    // Where the sync marker sits in a row (tappable, with a tooltip).
    static QRect markerRect(const QRect& row);
};

}  // namespace corvan
