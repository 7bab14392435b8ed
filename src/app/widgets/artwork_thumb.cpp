#include "widgets/artwork_thumb.h"

#include "widgets/icons.h"

#include <QCache>
#include <QElapsedTimer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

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

// Decoding time one event-loop turn may spend on thumbnails, in nanoseconds (one cover is about 1-3 ms).
constexpr qint64 kDecodeBudgetNs = 6'000'000;

struct DecodeTurn {
    qint64 spentNs = 0;
    bool resetQueued = false;
    bool moreQueued = false;
};

DecodeTurn& turn()
{
    static DecodeTurn state;
    return state;
}

// Whether this turn may still decode. The first decode of a turn queues the reset that the next turn
// runs.
bool mayDecode()
{
    DecodeTurn& state = turn();
    if (!state.resetQueued) {
        state.resetQueued = true;
        QTimer::singleShot(0, ArtworkThumb::decodes(), [] {
            turn().spentNs = 0;
            turn().resetQueued = false;
        });
    }
    return state.spentNs < kDecodeBudgetNs;
}

// A placeholder was painted for want of time: the lists repaint on a later turn, once per turn.
void askForMore()
{
    DecodeTurn& state = turn();
    if (state.moreQueued) {
        return;
    }
    state.moreQueued = true;
    QTimer::singleShot(0, ArtworkThumb::decodes(), [] {
        turn().moreQueued = false;
        Q_EMIT ArtworkThumb::decodes()->more();
    });
}

}  // namespace

ArtworkDecodes* ArtworkThumb::decodes()
{
    // Never deleted: painting may happen until the very end, and the cache outlives the application.
    static ArtworkDecodes* const notifier = new ArtworkDecodes();
    return notifier;
}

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

bool ArtworkThumb::isDecoded(const QString& path, int pixelSize)
{
    return cache().contains(path + u'@' + QString::number(pixelSize));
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
        const int pixelSize = decodeWidth(int(std::lround(square.width())), devicePixelRatio);
        if (const QImage* cached = cache().object(*path + u'@' + QString::number(pixelSize))) {
            image = *cached;
        } else if (mayDecode()) {
            QElapsedTimer timer;
            timer.start();
            image = load(*path, pixelSize);
            turn().spentNs += timer.nsecsElapsed();
        } else {
            askForMore();
        }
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
