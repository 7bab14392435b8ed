#include "widgets/modal_layer.h"

#include "theme/app_theme.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const char* const kOverlayHostProperty = "corvanOverlayHost";
const char* const kModalLayerProperty = "corvanModalLayer";

}  // namespace

void markAsOverlayHost(QWidget* host)
{
    host->setProperty(kOverlayHostProperty, true);
}

QWidget* overlayHostOf(QWidget* widget)
{
    for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->property(kOverlayHostProperty).toBool()) {
            return w;
        }
    }
    return nullptr;
}

void markAsModalLayer(QWidget* layer)
{
    layer->setProperty(kModalLayerProperty, true);
}

bool isInsideModalLayer(const QWidget* widget)
{
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
        if (w->property(kModalLayerProperty).toBool()) {
            return true;
        }
    }
    return false;
}

ModalLayer::ModalLayer(QWidget* host, Kind kind) : QWidget(host), m_kind(kind)
{
    setObjectName(kind == Kind::dialog ? u"modalDialog"_s : u"bottomSheet"_s);
    markAsModalLayer(this);
    setFocusPolicy(Qt::StrongFocus);
    hide();

    m_panel = new QWidget(this);
    m_panel->setObjectName(u"modalPanel"_s);
    m_panel->setAttribute(Qt::WA_StyledBackground);
    m_panel->setStyleSheet(kind == Kind::dialog
            ? u"#modalPanel { background: #121825; border: 1px solid #2A3444; border-radius: 16px; }"_s
            : u"#modalPanel { background: #121825; border: 1px solid #2A3444; border-bottom: none;"
              " border-top-left-radius: 18px; border-top-right-radius: 18px; }"_s);

    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(openMs);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_panel->setGeometry(_panelRect(value.toDouble()));
        update();
    });
    host->installEventFilter(this);
}

QRect ModalLayer::_panelRect(qreal progress) const
{
    const QSize hint = m_panel->sizeHint();
    if (m_kind == Kind::dialog) {
        const int w = qMin(dialogWidth, width() - 48);
        const int h
            = qMin(m_panel->hasHeightForWidth() ? m_panel->heightForWidth(w) : hint.height(), height() - 48);
        return QRect((width() - w) / 2, (height() - h) / 2, w, h);
    }
    const int w = qMin(sheetMaxWidth, width() - 32);
    const int h = qMin(
        m_panel->hasHeightForWidth() ? m_panel->heightForWidth(w) : hint.height(), int(height() * 0.8));
    const int y = height() - h + int((1.0 - progress) * h);
    return QRect((width() - w) / 2, y, w, h);
}

void ModalLayer::relayout()
{
    if (m_animation->state() != QAbstractAnimation::Running) {
        m_panel->setGeometry(_panelRect(1.0));
    }
}

void ModalLayer::open()
{
    m_previousFocus = QApplication::focusWidget();
    setGeometry(parentWidget()->rect());
    m_panel->setGeometry(_panelRect(0.0));
    show();
    raise();
    // The first control that takes the keyboard gets it; else the layer itself, for Escape.
    QWidget* first = nullptr;
    for (QWidget* child : m_panel->findChildren<QWidget*>()) {
        if (child->focusPolicy() & Qt::TabFocus && child->isVisibleTo(m_panel)) {
            first = child;
            break;
        }
    }
    (first != nullptr ? first : static_cast<QWidget*>(this))->setFocus(Qt::PopupFocusReason);
    m_animation->start();
}

void ModalLayer::close()
{
    if (m_closing) {
        return;
    }
    m_closing = true;
    m_animation->stop();
    hide();
    if (m_previousFocus && m_previousFocus->isVisible()) {
        m_previousFocus->setFocus(Qt::PopupFocusReason);
    } else if (parentWidget() != nullptr) {
        parentWidget()->setFocus(Qt::PopupFocusReason);
    }
    deleteLater();
}

void ModalLayer::dismiss()
{
    if (m_closing) {
        return;
    }
    const std::function<void()> dismissed = onDismissed;
    close();
    if (dismissed) {
        dismissed();
    }
}

void ModalLayer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const qreal shown
        = m_animation->state() == QAbstractAnimation::Running ? m_animation->currentValue().toDouble() : 1.0;
    painter.fillRect(rect(), QColor(0, 0, 0, int(150 * shown)));
}

void ModalLayer::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (!m_panel->geometry().contains(event->position().toPoint())) {
        dismiss();
    }
}

void ModalLayer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    // Keys stop here: nothing under a modal layer reacts to them.
    event->accept();
}

bool ModalLayer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    }
    return false;
}

}  // namespace corvan
