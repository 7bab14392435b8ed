#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QVariantAnimation;

namespace corvan {

// The update banner at the top centre of the window, above every screen: an update symbol with the
// message, and "Skip" and "Install" at the bottom right. Showing and hiding slide it in from above and
// out upwards and fade it; while hidden it takes no pointer input, so the screen below stays usable.
class GlobalUpdateBanner final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxWidth = 860;  // logical pixels
    static constexpr int margin = 12;  // from the window's edges
    static constexpr int slideMs = 260;
    static constexpr int fadeMs = 220;

    // Placed over `window` (its parent), following its size. `heightFactor` is the build setting.
    GlobalUpdateBanner(QWidget* window, double heightFactor);

    // Slides the banner in or out; nothing happens when it already is (or is going) that way.
    void setShown(bool shown);
    bool isShown() const { return m_shown; }

    // The height factor in effect: the setting clamped to 0.1 to 0.6.
    static double _clampedHeightFactor(double factor);
    // Where the banner sits when fully shown in a window of `window` size.
    static QRect _bannerRect(QSize window, double heightFactor);

Q_SIGNALS:
    void skipRequested();
    void installRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _retranslate();
    void _place();

    double m_heightFactor;
    bool m_shown = false;
    QLabel* m_message;
    QPushButton* m_skip;
    QPushButton* m_install;
    QGraphicsOpacityEffect* m_opacity;
    QVariantAnimation* m_slide;  // 0 hidden above the window, 1 in place
    QVariantAnimation* m_fade;
};

}  // namespace corvan
