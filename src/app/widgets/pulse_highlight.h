#pragma once

#include <QObject>

class QVariantAnimation;

namespace corvan {

// The pulsing highlight of the current row. Not active: 0. Active but not playing: 0.2. Active and
// playing: a 2-second ease-in-out animation running back and forth, giving 0.2 + 0.2 × the eased value,
// so the value swings between 0.2 and 0.4. Rows mix their background towards the primary colour by it.
class PulseHighlight final : public QObject {
    Q_OBJECT

public:
    static constexpr int periodMs = 2000;  // each way

    explicit PulseHighlight(QObject* parent = nullptr);

    void setFlags(bool active, bool playing);
    bool isActive() const { return m_active; }
    bool isPlaying() const { return m_playing; }
    bool isRunning() const;
    double value() const;

    // The animation, for tests that drive it.
    QVariantAnimation& animation() const { return *m_animation; }

    // The value for the flags and the eased animation value (0 to 1).
    static double valueFor(bool active, bool playing, double eased);

Q_SIGNALS:
    void valueChanged(double value);

private:
    QVariantAnimation* m_animation;
    bool m_active = false;
    bool m_playing = false;
};

}  // namespace corvan
