#pragma once

#include "platform/audio_player.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

namespace corvan {

// The seek bar of the player card: a 26-unit touch area around an 8-unit rounded bar. A click away from
// the current position seeks there at once; a press near it (within 28 units) and a drag scrubs, sending
// one seek 140 ms after the pointer rests and one at release. A drag that starts away from the current
// position seeks once, at its start, and ignores the rest.
class SeekBar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int touchHeight = 26;
    static constexpr int barHeight = 8;
    static constexpr qreal nearDistance = 28;
    static constexpr int seekDelayMs = 140;
    static constexpr int dragThreshold = 3;  // pointer travel, in units, that makes a press a drag

    explicit SeekBar(QWidget* parent = nullptr);

    // Enabled with a track whose duration is above 0 ms; `progress` 0 to 1.
    void setValues(bool enabled, double progress, Milliseconds duration, const QColor& barColor);
    bool isSeekEnabled() const { return m_enabled; }
    bool isDragging() const { return m_dragging; }
    // What the bar shows: the drag progress while scrubbing, else the given progress; 0 when disabled.
    double shownProgress() const;
    const QTimer& seekTimer() const { return m_seekTimer; }
    std::optional<double> pendingFraction() const { return m_pendingFraction; }

    double _fraction(qreal x) const;
    bool _isNearCurrentPosition(qreal x) const;

    std::function<void(Milliseconds position)> onSeek;

    QSize sizeHint() const override { return {200, touchHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    enum class Press { none, nearPending, scrubbing, farIgnored };

    void _scheduleSeek(double fraction);
    void _flushSeek();
    void _seekToFraction(double fraction);
    void _endDrag();

    bool m_enabled = false;
    double m_progress = 0;
    Milliseconds m_duration {0};
    QColor m_barColor;
    bool m_dragging = false;
    std::optional<double> m_dragProgress;
    std::optional<double> m_pendingFraction;
    QTimer m_seekTimer;
    Press m_press = Press::none;
    qreal m_pressX = 0;
    bool m_hovered = false;
};

}  // namespace corvan
