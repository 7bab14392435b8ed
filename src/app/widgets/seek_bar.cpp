#include "widgets/seek_bar.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace corvan {

SeekBar::SeekBar(QWidget* parent) : QWidget(parent), m_barColor(0x2a, 0x34, 0x44)
{
    setObjectName(QStringLiteral("seekBar"));
    setFixedHeight(touchHeight);
    setMouseTracking(true);
    m_seekTimer.setSingleShot(true);
    m_seekTimer.setInterval(seekDelayMs);
    connect(&m_seekTimer, &QTimer::timeout, this, &SeekBar::_flushSeek);
}

void SeekBar::setValues(bool enabled, double progress, Milliseconds duration, const QColor& barColor)
{
    m_enabled = enabled;
    m_progress = progress;
    m_duration = duration;
    m_barColor = barColor;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (!enabled && m_dragging) {
        _endDrag();
    }
    update();
}

double SeekBar::shownProgress() const
{
    if (!m_enabled) {
        return 0.0;
    }
    return std::clamp(m_dragging && m_dragProgress ? *m_dragProgress : m_progress, 0.0, 1.0);
}

double SeekBar::_fraction(qreal x) const
{
    if (width() <= 0) {
        return 0.0;
    }
    return std::clamp(std::clamp(x, 0.0, qreal(width())) / width(), 0.0, 1.0);
}

bool SeekBar::_isNearCurrentPosition(qreal x) const
{
    const qreal clamped = std::clamp(x, 0.0, qreal(width()));
    return std::abs(clamped - std::clamp(m_progress, 0.0, 1.0) * width()) <= nearDistance;
}

void SeekBar::_seekToFraction(double fraction)
{
    if (!m_enabled || m_duration.count() <= 0) {
        return;
    }
    const auto position
        = Milliseconds(std::llround(double(m_duration.count()) * std::clamp(fraction, 0.0, 1.0)));
    if (onSeek) {
        onSeek(position);
    }
}

void SeekBar::_scheduleSeek(double fraction)
{
    m_pendingFraction = fraction;
    m_seekTimer.start();
}

void SeekBar::_flushSeek()
{
    const std::optional<double> pending = std::exchange(m_pendingFraction, std::nullopt);
    m_seekTimer.stop();
    if (pending) {
        _seekToFraction(*pending);
    }
}

void SeekBar::_endDrag()
{
    _flushSeek();
    m_dragging = false;
    m_dragProgress.reset();
    m_press = Press::none;
    update();
}

void SeekBar::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !m_enabled) {
        return;
    }
    const qreal x = event->position().x();
    m_pressX = x;
    if (_isNearCurrentPosition(x)) {
        // Either a tap that does nothing or the start of a scrub, decided by the pointer's travel.
        m_press = Press::nearPending;
    } else {
        m_press = Press::farIgnored;
        _seekToFraction(_fraction(x));
    }
}

void SeekBar::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || !m_enabled) {
        return;
    }
    const qreal x = event->position().x();
    if (m_press == Press::nearPending && std::abs(x - m_pressX) >= dragThreshold) {
        m_press = Press::scrubbing;
        m_dragging = true;
        m_dragProgress = std::clamp(m_progress, 0.0, 1.0);
    }
    if (m_press == Press::scrubbing) {
        m_dragProgress = _fraction(x);
        _scheduleSeek(*m_dragProgress);
        update();
    }
}

void SeekBar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (m_press == Press::scrubbing) {
        _endDrag();
    }
    m_press = Press::none;
}

void SeekBar::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void SeekBar::leaveEvent(QEvent* event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void SeekBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(0, (height() - barHeight) / 2.0, width(), barHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1e, 0x29, 0x3b));
    painter.drawRoundedRect(bar, barHeight / 2.0, barHeight / 2.0);
    const double progress = shownProgress();
    if (progress > 0) {
        QRectF filled = bar;
        filled.setWidth(qMax(qreal(barHeight), bar.width() * progress));
        painter.setBrush(m_barColor);
        painter.drawRoundedRect(filled, barHeight / 2.0, barHeight / 2.0);
    }
    if (m_enabled && (m_hovered || m_dragging)) {
        // A knob at the shown position while the pointer is on the bar.
        const QPointF centre(bar.left() + bar.width() * progress, bar.center().y());
        painter.setBrush(QColor(0xe6, 0xed, 0xf5));
        painter.drawEllipse(centre, 7, 7);
    }
}

}  // namespace corvan
