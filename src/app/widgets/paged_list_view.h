#pragma once

#include <QEasingCurve>
#include <QTimer>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace corvan {

// A vertically scrolling list that paints its rows itself and builds them a page at a time: only the
// first `visibleCount` items have rows (15 at first, 60 more whenever the remaining scroll distance
// falls to 240 units, at most the number of items), and only the rows inside the viewport are painted.
// The cost of a frame therefore depends on the viewport, not on the number of items. Rows have one
// measured height. The list draws its own thin scrollbar (6 units, green at 82 %), shown while
// scrolling and hidden 850 ms after the last movement or 520 ms after a scroll ends.
class PagedListView : public QWidget {
    Q_OBJECT

public:
    static constexpr int initialCount = 15;
    static constexpr int pageStep = 60;
    static constexpr qreal loadMoreDistance = 240;
    static constexpr int scrollbarThickness = 6;
    static constexpr int scrollbarHideMs = 850;
    static constexpr int scrollbarEndHideMs = 520;
    static constexpr qreal scrollbarOpacity = 0.82;

    explicit PagedListView(QWidget* parent = nullptr);

    int itemCount() const { return m_itemCount; }
    int visibleCount() const { return m_visibleCount; }
    // Rows built: min(visible count, items).
    int builtRowCount() const { return qMin(m_visibleCount, m_itemCount); }
    std::optional<qreal> itemExtent() const { return m_itemExtent; }

    qreal scrollOffset() const { return m_offset; }
    qreal maxScrollOffset() const;
    // Moves the viewport at once, as a user scroll does.
    void jumpTo(qreal offset);
    // The list itself moved down on the screen by `dy` units (up when negative): scrolls by as much so
    // that its rows stay where they were, as far as the scroll range allows.
    void shiftContent(qreal dy);
    // Moves the viewport over `durationMs` along `curve`.
    void animateTo(qreal offset, int durationMs, const QEasingCurve& curve);
    bool isScrollAnimating() const;

    bool isScrollbarVisible() const { return m_scrollbarVisible; }
    const QTimer& scrollbarTimer() const { return m_scrollbarTimer; }

    // The row at a point of this widget, or −1.
    int rowAt(const QPoint& position) const;
    // Where row `index` is painted, in this widget's coordinates.
    QRect rowRect(int index) const;
    int hoveredRow() const { return m_hoveredRow; }
    // Whether row `index` shows the current (playing or paused) item; none does unless a list says so.
    virtual bool isRowCurrent(int /*index*/) const { return false; }
    // Repaints the current rows among those on screen (each step of their pulsing highlight).
    void updateCurrentRows();
    // The grey text shown in place of rows when there are no items.
    virtual QString emptyText() const = 0;
    // Rows are clipped to a rounded rectangle with this radius (14 by default).
    void setCornerRadius(qreal radius);

protected:
    // The number of items; a new list returns the visible count to 15 and the view to the top. The
    // visible count is clamped to the items in every case.
    void setItemCount(int count, bool newList);
    void setVisibleCount(int count);
    // Grows the visible count when the remaining scroll distance is 240 units or less.
    void loadMoreIfNeeded();

    virtual int measureRowHeight() const = 0;
    virtual void paintRow(QPainter& painter, int index, const QRect& rect) = 0;
    // Called after the first frame has measured the row height.
    virtual void itemExtentMeasured() { }
    // Called after every change of the scroll offset.
    virtual void scrolled() { }
    virtual void hoveredRowChanged(int /*previous*/, int /*current*/) { }

    QPoint pointerPosition() const { return m_pointer; }
    void updateRow(int index);

    // The scrollbar takes the pointer first; true when it used the event.
    bool scrollbarMousePress(QMouseEvent* event);
    bool scrollbarMouseMove(QMouseEvent* event);
    bool scrollbarMouseRelease(QMouseEvent* event);
    void showScrollbar(int hideAfterMs);

    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void _setOffset(qreal offset);
    void _setHoveredRow(int row);
    QRectF _thumbRect() const;
    qreal _contentHeight() const;

    int m_itemCount = 0;
    int m_visibleCount = initialCount;
    std::optional<qreal> m_itemExtent;
    qreal m_offset = 0;
    QVariantAnimation* m_scrollAnimation;
    bool m_scrollbarVisible = false;
    QTimer m_scrollbarTimer;
    bool m_thumbDragging = false;
    qreal m_thumbGrabOffset = 0;
    int m_hoveredRow = -1;
    QPoint m_pointer {-1, -1};
    qreal m_cornerRadius = 14;
};

}  // namespace corvan
