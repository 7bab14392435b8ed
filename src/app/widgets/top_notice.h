#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

class QVariantAnimation;

namespace corvan {

// A notice floating at the top of its host: an error icon in the accent colour, the text and a close
// mark, in a panel bordered with the accent colour. It slides down into place, hides when clicked and
// after four seconds.
class TopNotice final : public QWidget {
    Q_OBJECT

public:
    static constexpr int visibleMs = 4000;
    static constexpr int slideMs = 260;
    static constexpr int slideDistance = 44;  // units above its place where the slide starts
    static constexpr int sideMargin = 12;
    static constexpr int topMargin = 10;

    TopNotice(QWidget* host, const QColor& accent, const QString& text);

    QString text() const { return m_text; }
    QColor accent() const { return m_accent; }
    const QTimer& hideTimer() const { return m_hideTimer; }

    // The notice shown in `host`, or null.
    static TopNotice* current(QWidget* host);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _place(qreal progress);
    int _heightFor(int width) const;

    QColor m_accent;
    QString m_text;
    QTimer m_hideTimer;
    QVariantAnimation* m_slide;
};

}  // namespace corvan
