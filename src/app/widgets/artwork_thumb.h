#pragma once

#include <QImage>
#include <QObject>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace corvan {

// Tells the lists that thumbnails painted as placeholders are decoded now: a paint never reads an image
// file (on a cold disk one read held the window for 300 ms); it asks for the image on a decoding thread
// and shows the placeholder until then.
class ArtworkDecodes : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void more();
};

// The artwork thumbnail: a rounded square (radius 8) on a dark background showing the image file,
// decoded at the square's size times the device pixel ratio, or a grey music note when there is no
// file or it cannot be read. Decoded images are kept in a small cache shared by all lists.
class ArtworkThumb {
public:
    static constexpr qreal radius = 8;
    static constexpr int rowSize = 44;  // track rows; placeholder icon 20
    static constexpr int rowIcon = 20;
    static constexpr int overlaySize = 40;  // playlist overlay rows; placeholder icon 18
    static constexpr int overlayIcon = 18;

    // The width at which an image for a square of `size` units is decoded.
    static int decodeWidth(int size, qreal devicePixelRatio);
    // The decoded image (cover-cropped to a square of `pixelSize`), or a null image when the file cannot
    // be read. Images rather than pixmaps: the cache outlives the application object at exit.
    static QImage load(const QString& path, int pixelSize);
    // Reads and decodes, without the cache (any thread).
    static QImage decode(const QString& path, int pixelSize);
    // Images asked for by paints and not decoded yet.
    static int decodesPending();
    // Whether the image for `path` at `pixelSize` is decoded and kept.
    static bool isDecoded(const QString& path, int pixelSize);
    // Paints the thumbnail; an image not decoded yet is asked for and painted as the placeholder until
    // decodes()->more() asks for a repaint.
    static void paint(QPainter& painter, const QRectF& square, const std::optional<QString>& path,
        qreal placeholderIconSize, qreal devicePixelRatio);
    // Where lists that paint thumbnails hear that more may be decoded (lives on the GUI thread).
    static ArtworkDecodes* decodes();
    // Forgets every decoded image.
    static void clearCache();
};

}  // namespace corvan
