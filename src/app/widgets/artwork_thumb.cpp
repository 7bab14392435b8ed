#include "widgets/artwork_thumb.h"

#include "widgets/icons.h"

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Enough for several screens of rows at a high pixel ratio (about 30 KB each at 88 px).
QCache<QString, QImage>& cache()
{
    static QCache<QString, QImage> images(600);
    return images;
}

}  // namespace

int ArtworkThumb::decodeWidth(int size, qreal devicePixelRatio)
{
    return qMax(1, int(std::lround(size * devicePixelRatio)));
}

QImage ArtworkThumb::load(const QString& path, int pixelSize)
{
    const QString key = path + u'@' + QString::number(pixelSize);
    if (const QImage* cached = cache().object(key)) {
        return *cached;
    }
    QImage result;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize original = reader.size();
    if (original.isValid() && !original.isEmpty()) {
        // Decode at the target width (the reader scales while decoding where the format allows), then
        // crop the middle to a square.
        const QSize scaled = original.scaled(pixelSize, pixelSize, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(scaled);
        const QImage image = reader.read();
        if (!image.isNull()) {
            const QRect crop(
                (image.width() - pixelSize) / 2, (image.height() - pixelSize) / 2, pixelSize, pixelSize);
            result = image.copy(crop).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        }
    }
    cache().insert(key, new QImage(result));
    return result;
}

void ArtworkThumb::clearCache()
{
    cache().clear();
}

void ArtworkThumb::paint(QPainter& painter, const QRectF& square, const std::optional<QString>& path,
    qreal placeholderIconSize, qreal devicePixelRatio)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(square, radius, radius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1b, 0x23, 0x33));
    painter.drawPath(clip);
    QImage image;
    if (path && !path->isEmpty()) {
        image = load(*path, decodeWidth(int(std::lround(square.width())), devicePixelRatio));
    }
    if (!image.isNull()) {
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.drawImage(square, image, QRectF(image.rect()));
    } else {
        const QPointF c = square.center();
        icons::paint(painter,
            QRectF(c.x() - placeholderIconSize / 2, c.y() - placeholderIconSize / 2, placeholderIconSize,
                placeholderIconSize),
            u"music_note"_s, QColor(0x6b, 0x77, 0x88));
    }
    painter.restore();
}

}  // namespace corvan
