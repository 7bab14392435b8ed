#include "widgets/playlist_tile.h"

#include "widgets/row_text.h"

#include "theme/app_theme.h"
#include "widgets/icons.h"
#include "widgets/track_tile.h"

#include <QFontMetrics>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace corvan {

int PlaylistTile::height(const QFont& font)
{
    return TrackTile::height(font);
}

QRect PlaylistTile::moreButtonRect(const QRect& row)
{
    return QRect(row.right() - padding - moreSize + 6, row.top() + (row.height() - 1 - moreSize) / 2,
        moreSize, moreSize);
}

void PlaylistTile::paint(QPainter& painter, const QRect& rect, const Playlist& playlist,
    const PlaylistTileState& state, const QFont& font, const QString& countText)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect, rowBackground(state.selected, state.hovered || state.focused, state.pulse));
    int x = rect.left() + padding;
    const int midY = rect.top() + (rect.height() - 1) / 2;
    if (state.selectionMode) {
        paintSelectionMark(painter, QRectF(x, midY - 10, 20, 20), state.selected);
        x += 20 + 12;
    }
    // The icon sits on a 44-unit tile, lined up with the artwork of the track rows.
    const QRectF tile(x, midY - 22, 44, 44);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x17, 0x2a, 0x2b));
    painter.drawRoundedRect(tile, 8, 8);
    icons::paint(painter, tile.adjusted(11, 11, -11, -11), u"playlist"_s, QColor(theme::primary));
    x += 44 + 12;

    const int right = rect.right() - padding - (state.selectionMode ? 0 : moreSize + 4);
    const int textWidth = qMax(0, right - x);
    paintRowText(painter, font, x, midY, textWidth, playlist.name, countText);

    if (!state.selectionMode) {
        const QRect more = moreButtonRect(rect);
        if (state.moreHovered) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0x26, 0x32, 0x47));
            painter.drawEllipse(QRectF(more).adjusted(2, 2, -2, -2));
        }
        icons::paint(painter, QRectF(more).adjusted(8, 8, -8, -8), u"more"_s,
            state.moreHovered ? QColor(theme::text) : QColor(theme::mutedText));
    }
    painter.fillRect(
        QRect(rect.left() + padding, rect.bottom(), rect.width() - 2 * padding, 1), QColor(0x1e, 0x27, 0x36));
    painter.restore();
}

}  // namespace corvan
