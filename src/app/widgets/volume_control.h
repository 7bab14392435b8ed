#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace corvan {

class VolumePopup;

// The volume icon of the player card. Hovering it shows a vertical slider in a 44 × 160 pop-up above
// it; leaving the icon or the pop-up hides the pop-up 120 ms later unless the pointer is over one of
// them again by then, so moving from the icon into the pop-up keeps it open.
class VolumeControl final : public QWidget {
    Q_OBJECT

public:
    static constexpr int hideDelayMs = 120;
    static constexpr int popupWidth = 44;
    static constexpr int popupHeight = 160;
    static constexpr int popupGap = 12;  // between the icon's top centre and the pop-up's bottom centre
    static constexpr int iconSize = 26;

    explicit VolumeControl(QWidget* parent = nullptr);
    ~VolumeControl() override;

    // A different volume replaces the shown value.
    void setVolume(double volume);
    double shownValue() const { return m_value; }

    // The pop-up while it is shown, else null.
    QWidget* popup() const;
    const QTimer& hideTimer() const { return m_hideTimer; }

    std::function<void(double volume)> onVolumeChanged;

    QSize sizeHint() const override { return {44, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class VolumePopup;

    void _showPopup();
    void _removePopup();
    void _placePopup();
    void _scheduleHide();
    void _onPopupHover(bool hovered);
    void _setValueFromUser(double value);

    double m_value = 1.0;
    double m_givenVolume = 1.0;
    bool m_iconHovered = false;
    bool m_popupHovered = false;
    QTimer m_hideTimer;
    QPointer<VolumePopup> m_popup;
};

}  // namespace corvan
