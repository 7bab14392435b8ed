#pragma once

#include "platform/audio_player.h"
#include "state/playback_controller.h"

#include <QWidget>

#include <functional>

namespace corvan {

class ElidedLabel;
class PlayerControl;
class ScanIndicator;
class SeekBar;
class VolumeControl;

// What the player card asks of playback.
struct PlayerActions {
    std::function<void(Milliseconds position)> seek;
    std::function<void()> previousTrack;
    std::function<void()> togglePlayPause;
    std::function<void()> nextTrack;
    std::function<void()> toggleShuffle;
    std::function<void()> toggleRepeat;
    std::function<void(double volume)> setVolume;
};

// The panel at the bottom of the home screen: the seek bar, the current title (or two placeholder bars
// when nothing is current), the elapsed time, the artist and the remaining time, and the controls
// shuffle ("rand"), previous, play/pause, next, repeat and volume.
class PlayerCard final : public QWidget {
    Q_OBJECT

public:
    static inline const QColor disabledColor {0x2a, 0x34, 0x44};

    explicit PlayerCard(QWidget* parent = nullptr);

    void setState(const PlaybackViewState& state);
    const PlaybackViewState& state() const { return m_state; }

    // "mm:ss" of whole minutes and seconds, each modulo 60; negative durations count as 0.
    static QString _formatDuration(Milliseconds duration);
    // 0 when the duration is 0 ms, else position / duration, clamped to 0 to 1.
    static double _progress(Milliseconds position, Milliseconds duration);

    SeekBar* seekBar() const { return m_seekBar; }
    VolumeControl* volumeControl() const { return m_volume; }

    PlayerActions actions;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _render();

    PlaybackViewState m_state;
    SeekBar* m_seekBar;
    ElidedLabel* m_title;
    QWidget* m_skeleton;
    ScanIndicator* m_loading;
    ElidedLabel* m_elapsed;
    ElidedLabel* m_artist;
    ElidedLabel* m_remaining;
    PlayerControl* m_shuffle;
    PlayerControl* m_previous;
    PlayerControl* m_playPause;
    PlayerControl* m_next;
    PlayerControl* m_repeat;
    VolumeControl* m_volume;
};

// One control of the card: an icon, a text, or the play/pause circle. Disabled controls ignore taps.
class PlayerControl final : public QWidget {
    Q_OBJECT

public:
    enum class Kind { icon, text, circle };

    PlayerControl(Kind kind, QSize size, QWidget* parent);

    void setIcon(const QString& name, int iconSize);
    void setText(const QString& text);
    void setColor(const QColor& color);
    void setBadge(const QString& badge);
    void setTapEnabled(bool enabled);
    bool isTapEnabled() const { return m_enabled; }
    QString iconName() const { return m_icon; }
    QString text() const { return m_text; }
    QColor color() const { return m_color; }
    QString badge() const { return m_badge; }

    std::function<void()> onTap;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    Kind m_kind;
    QString m_icon;
    int m_iconSize = 24;
    QString m_text;
    QString m_badge;
    QColor m_color;
    bool m_enabled = true;
    bool m_hovered = false;
    bool m_pressed = false;
};

}  // namespace corvan
