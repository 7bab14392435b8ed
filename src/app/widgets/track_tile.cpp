#include "widgets/track_tile.h"

#include "widgets/row_text.h"

#include "theme/app_theme.h"
#include "widgets/artwork_thumb.h"
#include "widgets/icons.h"

#include <QFontMetrics>
#include <QPainter>

using namespace Qt::StringLiterals;

namespace corvan {

QColor mixColors(const QColor& from, const QColor& to, double amount)
{
    const double t = std::clamp(amount, 0.0, 1.0);
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
        float(from.greenF() + (to.greenF() - from.greenF()) * t),
        float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

QColor rowBackground(bool selected, bool hoveredOrFocused, double pulse)
{
    QColor colour = selected ? QColor(0x18, 0x21, 0x33) : QColor(0x12, 0x18, 0x25);
    if (hoveredOrFocused) {
        colour = mixColors(colour, QColor(0x1e, 0x29, 0x3b), 0.6);
    }
    return pulse > 0 ? mixColors(colour, QColor(theme::primary), pulse) : colour;
}

void paintSelectionMark(QPainter& painter, const QRectF& circle, bool selected)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme::primary));
        painter.drawEllipse(circle);
        icons::paint(painter, circle.adjusted(3, 3, -3, -3), u"check"_s, QColor(theme::onPrimary));
    } else {
        painter.setPen(QPen(QColor(0x5f, 0x6b, 0x7c), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
    }
    painter.restore();
}

void paintProgressRing(QPainter& painter, const QRectF& box, qreal angle)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = box.adjusted(2, 2, -2, -2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x2a, 0x34, 0x44), 2.2));
    painter.drawEllipse(ring);
    QPen arc(QColor(theme::primary), 2.2);
    arc.setCapStyle(Qt::RoundCap);
    painter.setPen(arc);
    painter.drawArc(ring, int(-angle * 16), 100 * 16);
    painter.restore();
}

int TrackTile::height(const QFont& font)
{
    return qMax(ArtworkThumb::rowSize, rowTextHeight(font)) + 2 * 10 + 1;
}

QRect TrackTile::markerRect(const QRect& row)
{
    return QRect(row.right() - padding - markerSize - 4, row.top() + (row.height() - markerSize) / 2 - 4,
        markerSize + 8, markerSize + 8);
}

void TrackTile::paint(QPainter& painter, const QRect& rect, const Track& track, const TrackTileState& state,
    const QFont& font, const QString& unknownArtist, qreal devicePixelRatio)
{
    painter.save();
    painter.fillRect(rect, rowBackground(state.selected, state.hovered || state.focused, state.pulse));
    int x = rect.left() + padding;
    const int midY = rect.top() + (rect.height() - 1) / 2;
    if (state.selectionMode) {
        paintSelectionMark(painter, QRectF(x, midY - 10, 20, 20), state.selected);
        x += 20 + 12;
    }
    ArtworkThumb::paint(painter,
        QRectF(x, midY - ArtworkThumb::rowSize / 2.0, ArtworkThumb::rowSize, ArtworkThumb::rowSize),
        state.artworkPath, ArtworkThumb::rowIcon, devicePixelRatio);
    x += ArtworkThumb::rowSize + 12;

    const bool hasMarker = state.markers.any();
    const int right = rect.right() - padding - (hasMarker ? markerSize + 10 : 0);
    const int textWidth = qMax(0, right - x);
    const QString artist = track.artist && !track.artist->isEmpty() ? *track.artist : unknownArtist;
    paintRowText(painter, font, x, midY, textWidth, track.title, artist);

    if (hasMarker) {
        const QRectF marker(
            rect.right() - padding - markerSize, midY - markerSize / 2.0, markerSize, markerSize);
        if (state.markers.unrecoverable) {
            icons::paint(painter, marker, u"error"_s, QColor(theme::error));
        } else if (state.markers.quotaBlocked) {
            icons::paint(painter, marker, u"error"_s, QColor(theme::primary));
        } else {
            paintProgressRing(painter, marker.adjusted(2, 2, -2, -2), state.ringAngle);
        }
    }
    painter.fillRect(
        QRect(rect.left() + padding, rect.bottom(), rect.width() - 2 * padding, 1), QColor(0x1e, 0x27, 0x36));
    painter.restore();
}

}  // namespace corvan
