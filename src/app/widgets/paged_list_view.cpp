#include "widgets/paged_list_view.h"

#include "theme/app_theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

namespace corvan {

namespace {

constexpr int kScrollbarMargin = 3;
constexpr qreal kMinThumb = 36;
constexpr int kScrollbarHotZone = 16;  // units from the right edge where the pointer reveals the bar
constexpr qreal kWheelStep = 120;  // units per wheel notch

}  // namespace

PagedListView::PagedListView(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_scrollAnimation = new QVariantAnimation(this);
    connect(m_scrollAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _setOffset(value.toDouble());
        showScrollbar(scrollbarHideMs);
    });
    connect(
        m_scrollAnimation, &QVariantAnimation::finished, this, [this] { showScrollbar(scrollbarEndHideMs); });
    m_scrollbarTimer.setSingleShot(true);
    connect(&m_scrollbarTimer, &QTimer::timeout, this, [this] {
        if (m_thumbDragging) {
            return;
        }
        m_scrollbarVisible = false;
        update();
    });
}

qreal PagedListView::_contentHeight() const
{
    return m_itemExtent ? builtRowCount() * *m_itemExtent : 0.0;
}

qreal PagedListView::maxScrollOffset() const
{
    return qMax(0.0, _contentHeight() - height());
}

void PagedListView::setItemCount(int count, bool newList)
{
    m_itemCount = qMax(0, count);
    if (newList) {
        m_scrollAnimation->stop();
        m_visibleCount = initialCount;
        m_offset = 0;
    }
    m_visibleCount = qMin(m_visibleCount, qMax(m_itemCount, 0));
    if (m_visibleCount < qMin(initialCount, m_itemCount)) {
        m_visibleCount = qMin(initialCount, m_itemCount);
    }
    m_offset = std::clamp(m_offset, 0.0, maxScrollOffset());
    if (m_hoveredRow >= builtRowCount()) {
        m_hoveredRow = -1;
    }
    loadMoreIfNeeded();
    update();
}

void PagedListView::setVisibleCount(int count)
{
    m_visibleCount = qMin(count, m_itemCount);
    update();
}

void PagedListView::loadMoreIfNeeded()
{
    // Also after a resize or a new list, not only after scrolling: a viewport taller than the rows built
    // so far could never scroll, and so would never load the rest.
    if (!m_itemExtent) {
        return;
    }
    while (m_visibleCount < m_itemCount && qMax(0.0, maxScrollOffset() - m_offset) <= loadMoreDistance) {
        m_visibleCount = qMin(m_itemCount, m_visibleCount + pageStep);
        if (m_offset > 0 || _contentHeight() > height() + loadMoreDistance) {
            break;
        }
    }
}

void PagedListView::_setOffset(qreal offset)
{
    const qreal clamped = std::clamp(offset, 0.0, maxScrollOffset());
    if (clamped == m_offset) {
        return;
    }
    m_offset = clamped;
    loadMoreIfNeeded();
    if (m_pointer.x() >= 0) {
        _setHoveredRow(rowAt(m_pointer));
    }
    update();
    scrolled();
}

void PagedListView::jumpTo(qreal offset)
{
    m_scrollAnimation->stop();
    _setOffset(offset);
    showScrollbar(scrollbarHideMs);
}

void PagedListView::shiftContent(qreal dy)
{
    if (dy != 0 && !isScrollAnimating()) {
        _setOffset(m_offset + dy);
    }
}

void PagedListView::animateTo(qreal offset, int durationMs, const QEasingCurve& curve)
{
    m_scrollAnimation->stop();
    const qreal target = std::clamp(offset, 0.0, maxScrollOffset());
    if (target == m_offset) {
        return;
    }
    m_scrollAnimation->setStartValue(m_offset);
    m_scrollAnimation->setEndValue(target);
    m_scrollAnimation->setDuration(durationMs);
    m_scrollAnimation->setEasingCurve(curve);
    showScrollbar(scrollbarHideMs);
    m_scrollAnimation->start();
}

void PagedListView::setCornerRadius(qreal radius)
{
    m_cornerRadius = radius;
    update();
}

bool PagedListView::isScrollAnimating() const
{
    return m_scrollAnimation->state() == QAbstractAnimation::Running;
}

void PagedListView::showScrollbar(int hideAfterMs)
{
    if (maxScrollOffset() <= 0) {
        return;
    }
    if (!m_scrollbarVisible) {
        m_scrollbarVisible = true;
        update();
    }
    m_scrollbarTimer.start(hideAfterMs);
}

int PagedListView::rowAt(const QPoint& position) const
{
    if (!m_itemExtent || !rect().contains(position)) {
        return -1;
    }
    const int row = int(std::floor((position.y() + m_offset) / *m_itemExtent));
    return row >= 0 && row < builtRowCount() ? row : -1;
}

QRect PagedListView::rowRect(int index) const
{
    if (!m_itemExtent) {
        return {};
    }
    const qreal top = index * *m_itemExtent - m_offset;
    return QRect(0, int(std::floor(top)), width(), int(std::ceil(*m_itemExtent)));
}

void PagedListView::updateRow(int index)
{
    if (index >= 0 && index < builtRowCount()) {
        update(rowRect(index));
    }
}

void PagedListView::updateCurrentRows()
{
    if (!m_itemExtent) {
        return;
    }
    const int first = qMax(0, int(m_offset / *m_itemExtent));
    const int last = qMin(builtRowCount() - 1, int((m_offset + height()) / *m_itemExtent));
    for (int i = first; i <= last; ++i) {
        if (isRowCurrent(i)) {
            updateRow(i);
        }
    }
}

void PagedListView::_setHoveredRow(int row)
{
    if (row == m_hoveredRow) {
        return;
    }
    const int previous = std::exchange(m_hoveredRow, row);
    updateRow(previous);
    updateRow(row);
    hoveredRowChanged(previous, row);
}

QRectF PagedListView::_thumbRect() const
{
    const qreal content = _contentHeight();
    const qreal track = height() - 2 * kScrollbarMargin;
    if (content <= height() || track <= 0) {
        return {};
    }
    const qreal length = qMax(kMinThumb, track * height() / content);
    const qreal travel = track - length;
    const qreal top = kScrollbarMargin + (maxScrollOffset() > 0 ? m_offset / maxScrollOffset() : 0) * travel;
    return QRectF(width() - kScrollbarMargin - scrollbarThickness, top, scrollbarThickness, length);
}

bool PagedListView::scrollbarMousePress(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || maxScrollOffset() <= 0
        || event->position().x() < width() - kScrollbarHotZone) {
        return false;
    }
    const QRectF thumb = _thumbRect();
    const qreal y = event->position().y();
    if (y < thumb.top() || y > thumb.bottom()) {
        // A click on the track pages towards the pointer.
        jumpTo(m_offset + (y < thumb.top() ? -height() : height()) * 0.9);
    }
    m_thumbDragging = true;
    m_thumbGrabOffset = y - _thumbRect().top();
    showScrollbar(scrollbarHideMs);
    event->accept();
    return true;
}

bool PagedListView::scrollbarMouseMove(QMouseEvent* event)
{
    if (!m_thumbDragging) {
        return false;
    }
    const QRectF thumb = _thumbRect();
    const qreal travel = height() - 2 * kScrollbarMargin - thumb.height();
    if (travel > 0) {
        const qreal top = event->position().y() - m_thumbGrabOffset - kScrollbarMargin;
        jumpTo(std::clamp(top / travel, 0.0, 1.0) * maxScrollOffset());
    }
    return true;
}

bool PagedListView::scrollbarMouseRelease(QMouseEvent* event)
{
    if (!m_thumbDragging || event->button() != Qt::LeftButton) {
        return false;
    }
    m_thumbDragging = false;
    showScrollbar(scrollbarEndHideMs);
    return true;
}

void PagedListView::mouseMoveEvent(QMouseEvent* event)
{
    m_pointer = event->position().toPoint();
    _setHoveredRow(rowAt(m_pointer));
    if (m_pointer.x() >= width() - kScrollbarHotZone && !m_thumbDragging) {
        showScrollbar(scrollbarHideMs);
    }
    scrollbarMouseMove(event);
}

void PagedListView::leaveEvent(QEvent* event)
{
    m_pointer = QPoint(-1, -1);
    _setHoveredRow(-1);
    QWidget::leaveEvent(event);
}

void PagedListView::wheelEvent(QWheelEvent* event)
{
    const QPoint pixels = event->pixelDelta();
    const qreal delta = !pixels.isNull() ? pixels.y() : event->angleDelta().y() / 120.0 * kWheelStep;
    if (delta != 0 && maxScrollOffset() > 0) {
        jumpTo(m_offset - delta);
    }
    event->accept();
}

void PagedListView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_offset = std::clamp(m_offset, 0.0, maxScrollOffset());
    loadMoreIfNeeded();
}

void PagedListView::paintEvent(QPaintEvent* event)
{
    if (!m_itemExtent) {
        const int measured = measureRowHeight();
        if (measured > 0) {
            m_itemExtent = measured;
            loadMoreIfNeeded();
            itemExtentMeasured();
        }
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    painter.setClipPath(clip);
    painter.fillRect(event->rect(), QColor(theme::surface));
    if (m_itemCount == 0) {
        painter.setPen(QColor(theme::mutedText));
        painter.drawText(rect().adjusted(16, 0, -16, 0), Qt::AlignCenter | Qt::TextWordWrap, emptyText());
        return;
    }
    if (!m_itemExtent) {
        return;
    }
    const qreal extent = *m_itemExtent;
    const int first = qMax(0, int(std::floor((m_offset + event->rect().top()) / extent)));
    const int last = qMin(builtRowCount() - 1, int(std::floor((m_offset + event->rect().bottom()) / extent)));
    for (int i = first; i <= last; ++i) {
        paintRow(painter, i, rowRect(i));
    }
    if (m_scrollbarVisible) {
        const QRectF thumb = _thumbRect();
        if (!thumb.isEmpty()) {
            QColor colour(theme::primary);
            colour.setAlphaF(float(scrollbarOpacity));
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawRoundedRect(thumb, scrollbarThickness / 2.0, scrollbarThickness / 2.0);
        }
    }
}

}  // namespace corvan
