#include "widgets/volume_control.h"

#include "theme/app_theme.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

// The pop-up panel with the slider: range 0 to 1, a 6-unit track filled green up to the value and dark
// grey beyond it, no visible thumb.
class VolumePopup final : public QWidget {
public:
    static constexpr int trackWidth = 6;
    static constexpr int inset = 16;  // track ends from the panel's top and bottom

    VolumePopup(VolumeControl& control, QWidget* host) : QWidget(host), m_control(control)
    {
        setObjectName(u"volumePopup"_s);
        setFixedSize(VolumeControl::popupWidth, VolumeControl::popupHeight);
        setCursor(Qt::PointingHandCursor);
    }

    double valueAt(qreal y) const
    {
        const qreal top = inset;
        const qreal length = height() - 2 * inset;
        return std::clamp(1.0 - (y - top) / length, 0.0, 1.0);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(theme::outline), 1));
        painter.setBrush(QColor(0x17, 0x1f, 0x2e));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        const qreal x = (width() - trackWidth) / 2.0;
        const QRectF track(x, inset, trackWidth, height() - 2 * inset);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme::outline));
        painter.drawRoundedRect(track, trackWidth / 2.0, trackWidth / 2.0);
        const qreal filled = track.height() * m_control.m_value;
        if (filled > 0) {
            painter.setBrush(QColor(theme::primary));
            painter.drawRoundedRect(
                QRectF(x, track.bottom() - filled, trackWidth, filled), trackWidth / 2.0, trackWidth / 2.0);
        }
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            m_control._setValueFromUser(valueAt(event->position().y()));
        }
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (event->buttons() & Qt::LeftButton) {
            m_control._setValueFromUser(valueAt(event->position().y()));
        }
    }
    void wheelEvent(QWheelEvent* event) override { m_control.wheelEvent(event); }
    void enterEvent(QEnterEvent* event) override
    {
        m_control._onPopupHover(true);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        m_control._onPopupHover(false);
        QWidget::leaveEvent(event);
    }

private:
    VolumeControl& m_control;
};

VolumeControl::VolumeControl(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"volumeButton"_s);
    setFixedSize(44, 44);
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(hideDelayMs);
    connect(&m_hideTimer, &QTimer::timeout, this, [this] {
        if (!m_iconHovered && !m_popupHovered) {
            _removePopup();
        }
    });
}

VolumeControl::~VolumeControl()
{
    m_hideTimer.stop();
    _removePopup();
}

void VolumeControl::setVolume(double volume)
{
    if (volume == m_givenVolume) {
        return;
    }
    m_givenVolume = volume;
    m_value = std::clamp(volume, 0.0, 1.0);
    update();
    if (m_popup) {
        m_popup->update();
    }
}

QWidget* VolumeControl::popup() const
{
    return m_popup.data();
}

void VolumeControl::_setValueFromUser(double value)
{
    m_value = value;
    update();
    if (m_popup) {
        m_popup->update();
    }
    if (onVolumeChanged) {
        onVolumeChanged(value);
    }
}

void VolumeControl::_showPopup()
{
    if (m_popup) {
        return;
    }
    QWidget* host = overlayHostOf(this);
    if (host == nullptr) {
        host = window();
    }
    m_popup = new VolumePopup(*this, host);
    _placePopup();
    m_popup->show();
    m_popup->raise();
}

void VolumeControl::_placePopup()
{
    QWidget* host = m_popup->parentWidget();
    const QPoint topCentre = mapTo(host, QPoint(width() / 2, (height() - iconSize) / 2));
    m_popup->move(topCentre.x() - popupWidth / 2, topCentre.y() - popupGap - popupHeight);
}

void VolumeControl::_removePopup()
{
    if (m_popup) {
        m_popup->hide();
        m_popup->deleteLater();
        m_popup = nullptr;
    }
    m_popupHovered = false;
}

void VolumeControl::_scheduleHide()
{
    m_hideTimer.start();
}

void VolumeControl::_onPopupHover(bool hovered)
{
    m_popupHovered = hovered;
    if (hovered) {
        m_hideTimer.stop();
    } else {
        _scheduleHide();
    }
}

void VolumeControl::enterEvent(QEnterEvent* event)
{
    m_iconHovered = true;
    m_hideTimer.stop();
    _showPopup();
    update();
    QWidget::enterEvent(event);
}

void VolumeControl::leaveEvent(QEvent* event)
{
    m_iconHovered = false;
    _scheduleHide();
    update();
    QWidget::leaveEvent(event);
}

void VolumeControl::wheelEvent(QWheelEvent* event)
{
    const double step = event->angleDelta().y() / 120.0 * 0.05;
    if (step != 0) {
        _setValueFromUser(std::clamp(m_value + step, 0.0, 1.0));
    }
    event->accept();
}

void VolumeControl::hideEvent(QHideEvent* event)
{
    // A hidden card (another route on top) leaves no pop-up behind.
    m_iconHovered = false;
    m_hideTimer.stop();
    _removePopup();
    QWidget::hideEvent(event);
}

void VolumeControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_iconHovered || m_popup) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme::selectedSurface));
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }
    const QRectF icon((width() - iconSize) / 2.0, (height() - iconSize) / 2.0, iconSize, iconSize);
    icons::paint(painter, icon, m_value <= 0.0 ? u"volume_off"_s : u"volume"_s, QColor(theme::text));
}

}  // namespace corvan
