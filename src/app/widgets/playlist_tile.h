#pragma once

#include "models/playlist.h"

#include <QFont>
#include <QRect>

class QPainter;

namespace corvan {

struct PlaylistTileState {
    bool selected = false;
    bool selectionMode = false;
    bool current = false;
    bool playing = false;
    bool focused = false;
    bool hovered = false;
    bool moreHovered = false;  // the pointer is on the "more" button
    double pulse = 0;
};

// A playlist row, painted by the playlist list: the selection mark in selection mode, a playlist icon in
// the primary colour, the name (semi-bold) over the number of entries, the "more" button outside
// selection mode, and a thin divider.
class PlaylistTile {
public:
    static constexpr int padding = 14;
    static constexpr int moreSize = 36;

    static int height(const QFont& font);
    static void paint(QPainter& painter, const QRect& rect, const Playlist& playlist,
        const PlaylistTileState& state, const QFont& font, const QString& countText);
    // The "more" button of a row.
    static QRect moreButtonRect(const QRect& row);
};

}  // namespace corvan
