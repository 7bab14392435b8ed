#include "widgets/scan_indicator.h"

#include "theme/app_theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

namespace corvan {

ScanIndicator::ScanIndicator(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("scanningIndicator"));
    setFixedHeight(thickness);
    m_sweep = new QVariantAnimation(this);
    m_sweep->setStartValue(0.0);
    m_sweep->setEndValue(1.0);
    m_sweep->setDuration(sweepMs);
    m_sweep->setLoopCount(-1);
    m_sweep->setEasingCurve(QEasingCurve::InOutSine);
    connect(m_sweep, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void ScanIndicator::setScanning(bool scanning)
{
    m_scanning = scanning;
    if (scanning && m_sweep->state() != QAbstractAnimation::Running) {
        m_sweep->start();
    } else if (!scanning) {
        m_sweep->stop();
    }
    update();
}

void ScanIndicator::paintEvent(QPaintEvent*)
{
    if (!m_scanning) {
        return;
    }
    QPainter painter(this);
    // A segment a third of the width wide, sweeping from beyond the left edge to beyond the right one.
    const qreal segment = width() / 3.0;
    const qreal left = -segment + m_sweep->currentValue().toDouble() * (width() + segment);
    QLinearGradient gradient(left, 0, left + segment, 0);
    QColor clear(theme::primary);
    clear.setAlpha(0);
    gradient.setColorAt(0, clear);
    gradient.setColorAt(0.5, QColor(theme::primary));
    gradient.setColorAt(1, clear);
    painter.fillRect(QRectF(left, 0, segment, height()), gradient);
}

}  // namespace corvan
