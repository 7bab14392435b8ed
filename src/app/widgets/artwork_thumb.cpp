#include "widgets/artwork_thumb.h"

#include "widgets/icons.h"

#include <QCache>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Enough for several screens of rows at a high pixel ratio (about 30 KB each at 88 px).
QCache<QString, QImage>& cache()
{
    static QCache<QString, QImage> images(600);
    return images;
}

QString keyOf(const QString& path, int pixelSize)
{
    return path + u'@' + QString::number(pixelSize);
}

// Images being decoded (GUI thread only).
QSet<QString>& pending()
{
    static QSet<QString> keys;
    return keys;
}

// Decoding reads the file, which on a cold disk takes hundreds of milliseconds: never on the event loop.
// Two threads of their own, so a screen of covers never holds up the shared pool's short jobs.
QThreadPool& decodePool()
{
    static QThreadPool* const pool = [] {
        auto* created = new QThreadPool();
        created->setMaxThreadCount(2);
        return created;
    }();
    return *pool;
}

// Decoded images arrived: the lists repaint once per event-loop turn, however many came.
bool g_moreQueued = false;
void askForMore()
{
    if (std::exchange(g_moreQueued, true)) {
        return;
    }
    QTimer::singleShot(0, ArtworkThumb::decodes(), [] {
        g_moreQueued = false;
        Q_EMIT ArtworkThumb::decodes()->more();
    });
}

void decodeLater(const QString& path, int pixelSize)
{
    const QString key = keyOf(path, pixelSize);
    if (pending().contains(key)) {
        return;
    }
    pending().insert(key);
    decodePool().start([path, pixelSize, key] {
        QImage image = ArtworkThumb::decode(path, pixelSize);
        QMetaObject::invokeMethod(
            ArtworkThumb::decodes(),
            [key, image = std::move(image)] {
                cache().insert(key, new QImage(image));
                pending().remove(key);
                askForMore();
            },
            Qt::QueuedConnection);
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

QImage ArtworkThumb::decode(const QString& path, int pixelSize)
{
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
    return result;
}

QImage ArtworkThumb::load(const QString& path, int pixelSize)
{
    const QString key = keyOf(path, pixelSize);
    if (const QImage* cached = cache().object(key)) {
        return *cached;
    }
    QImage result = decode(path, pixelSize);
    cache().insert(key, new QImage(result));
    return result;
}

int ArtworkThumb::decodesPending()
{
    return int(pending().size());
}

bool ArtworkThumb::isDecoded(const QString& path, int pixelSize)
{
    return cache().contains(keyOf(path, pixelSize));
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
        if (const QImage* cached = cache().object(keyOf(*path, pixelSize))) {
            image = *cached;
        } else {
            decodeLater(*path, pixelSize);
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
