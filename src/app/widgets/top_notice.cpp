#include "widgets/top_notice.h"

#include "theme/app_theme.h"
#include "widgets/icons.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const QString kObjectName = u"syncTopNotice"_s;
constexpr int kPadding = 14;
constexpr int kIcon = 22;
constexpr int kClose = 18;

}  // namespace

TopNotice::TopNotice(QWidget* host, const QColor& accent, const QString& text)
    : QWidget(host),
      m_accent(accent),
      m_text(text)
{
    setObjectName(kObjectName);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(visibleMs);
    connect(&m_hideTimer, &QTimer::timeout, this, [this] {
        hide();
        deleteLater();
    });
    m_slide = new QVariantAnimation(this);
    m_slide->setStartValue(0.0);
    m_slide->setEndValue(1.0);
    m_slide->setDuration(slideMs);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_slide, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { _place(value.toDouble()); });
    host->installEventFilter(this);
    _place(0.0);
    show();
    raise();
    m_slide->start();
    m_hideTimer.start();
}

TopNotice* TopNotice::current(QWidget* host)
{
    for (TopNotice* notice : host->findChildren<TopNotice*>(kObjectName, Qt::FindDirectChildrenOnly)) {
        if (!notice->isHidden()) {
            return notice;
        }
    }
    return nullptr;
}

int TopNotice::_heightFor(int w) const
{
    const int textWidth = w - 2 * kPadding - kIcon - 12 - kClose - 12;
    const QRect bounds
        = fontMetrics().boundingRect(QRect(0, 0, qMax(40, textWidth), 10000), Qt::TextWordWrap, m_text);
    return qMax(48, bounds.height() + 2 * kPadding);
}

void TopNotice::_place(qreal progress)
{
    const QWidget* host = parentWidget();
    const int w = host->width() - 2 * sideMargin;
    const int h = _heightFor(w);
    const int y = topMargin - int(std::lround((1.0 - progress) * slideDistance));
    setGeometry(sideMargin, y, w, h);
}

void TopNotice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(m_accent, 1.2));
    painter.setBrush(QColor(0x1a, 0x22, 0x32));
    painter.drawRoundedRect(box, 12, 12);
    const qreal midY = height() / 2.0;
    icons::paint(painter, QRectF(kPadding, midY - kIcon / 2.0, kIcon, kIcon), u"error"_s, m_accent);
    const int textLeft = kPadding + kIcon + 12;
    const int textWidth = width() - textLeft - kClose - 12 - kPadding;
    painter.setPen(QColor(theme::text));
    painter.drawText(QRect(textLeft, 0, textWidth, height()), Qt::AlignVCenter | Qt::TextWordWrap, m_text);
    icons::paint(painter, QRectF(width() - kPadding - kClose, midY - kClose / 2.0, kClose, kClose),
        u"close"_s, QColor(theme::mutedText));
}

void TopNotice::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    m_hideTimer.stop();
    hide();
    deleteLater();
}

bool TopNotice::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _place(m_slide->state() == QAbstractAnimation::Running ? m_slide->currentValue().toDouble() : 1.0);
    }
    return false;
}

}  // namespace corvan
