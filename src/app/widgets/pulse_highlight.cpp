#include "widgets/pulse_highlight.h"

#include <QEasingCurve>
#include <QPointF>
#include <QVariantAnimation>

namespace corvan {

PulseHighlight::PulseHighlight(QObject* parent) : QObject(parent)
{
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(periodMs);
    // The standard ease-in-out: a cubic Bézier through (0.42, 0) and (0.58, 1).
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    m_animation->setEasingCurve(easeInOut);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this] { Q_EMIT valueChanged(value()); });
    // Back and forth: each run ends by starting the other way.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (m_active && m_playing) {
            m_animation->setDirection(m_animation->direction() == QAbstractAnimation::Forward
                    ? QAbstractAnimation::Backward
                    : QAbstractAnimation::Forward);
            m_animation->start();
        }
    });
}

bool PulseHighlight::isRunning() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

double PulseHighlight::valueFor(bool active, bool playing, double eased)
{
    if (!active) {
        return 0.0;
    }
    return playing ? 0.2 + 0.2 * eased : 0.2;
}

double PulseHighlight::value() const
{
    return valueFor(m_active, m_playing, isRunning() ? m_animation->currentValue().toDouble() : 0.0);
}

void PulseHighlight::setFlags(bool active, bool playing)
{
    if (active == m_active && playing == m_playing) {
        return;
    }
    m_active = active;
    m_playing = playing;
    if (active && playing) {
        if (!isRunning()) {
            m_animation->setDirection(QAbstractAnimation::Forward);
            m_animation->start();
        }
    } else if (isRunning()) {
        m_animation->stop();
    }
    Q_EMIT valueChanged(value());
}

}  // namespace corvan
