#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace corvan {

// Marks the widget that hosts the floating layers of a screen (dialogs, bottom sheets, notices,
// pop-ups): they are its children, so they cover it, speak its language and die with it.
void markAsOverlayHost(QWidget* host);
// The nearest overlay host at or above `widget`, or null when there is none.
QWidget* overlayHostOf(QWidget* widget);
// Whether `widget` lies inside a modal layer or a drawer (a layer that takes the keyboard while open).
bool isInsideModalLayer(const QWidget* widget);
// Marks a widget as a modal layer for isInsideModalLayer.
void markAsModalLayer(QWidget* layer);

// A modal layer over the overlay host: a dimmed backdrop and a panel, either a centred dialog or a
// bottom sheet that slides up. Clicking the backdrop or pressing Escape dismisses it. The layer deletes
// itself once closed and gives the keyboard focus back to where it was.
class ModalLayer final : public QWidget {
    Q_OBJECT

public:
    enum class Kind { dialog, sheet };

    static constexpr int dialogWidth = 440;
    static constexpr int sheetMaxWidth = 760;
    static constexpr int openMs = 180;

    ModalLayer(QWidget* host, Kind kind);

    // The panel that holds the content; give it a layout.
    QWidget* panel() const { return m_panel; }
    Kind kind() const { return m_kind; }

    void open();
    // Closes without an answer; runs onDismissed.
    void dismiss();
    // Closes; nothing else runs.
    void close();
    bool isClosing() const { return m_closing; }

    // Re-places the panel after its content changed size.
    void relayout();

    std::function<void()> onDismissed;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QRect _panelRect(qreal progress) const;

    Kind m_kind;
    QWidget* m_panel;
    QVariantAnimation* m_animation;
    QPointer<QWidget> m_previousFocus;
    bool m_closing = false;
};

}  // namespace corvan
