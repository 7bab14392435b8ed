#include "widgets/player_card.h"

#include "l10n/app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/icons.h"
#include "widgets/scan_indicator.h"
#include "widgets/seek_bar.h"
#include "widgets/volume_control.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// The placeholder shown instead of the title while nothing is current: two rounded bars, 200 × 18 and
// 140 × 14 units, 6 apart.
class SkeletonContent final : public QWidget {
public:
    explicit SkeletonContent(QWidget* parent) : QWidget(parent)
    {
        setObjectName(u"skeleton"_s);
        setFixedHeight(38);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x1e, 0x29, 0x3b));
        const qreal cx = width() / 2.0;
        painter.drawRoundedRect(QRectF(cx - 100, 0, 200, 18), 6, 6);
        painter.drawRoundedRect(QRectF(cx - 70, 24, 140, 14), 6, 6);
    }
};

}  // namespace

QString PlayerCard::_formatDuration(Milliseconds duration)
{
    const qint64 seconds = qMax<qint64>(0, duration.count()) / 1000;
    const qint64 minutes = (seconds / 60) % 60;
    return u"%1:%2"_s.arg(minutes, 2, 10, QChar(u'0')).arg(seconds % 60, 2, 10, QChar(u'0'));
}

double PlayerCard::_progress(Milliseconds position, Milliseconds duration)
{
    if (duration.count() == 0) {
        return 0.0;
    }
    return std::clamp(double(position.count()) / double(duration.count()), 0.0, 1.0);
}

PlayerCard::PlayerCard(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"playerCard"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 12);
    layout->setSpacing(2);

    m_seekBar = new SeekBar(this);
    m_seekBar->onSeek = [this](Milliseconds position) {
        if (actions.seek) {
            actions.seek(position);
        }
    };
    layout->addWidget(m_seekBar);

    // The title or the placeholder share one 38-unit slot, so the card keeps its height.
    auto* titleSlot = new QWidget(this);
    titleSlot->setFixedHeight(38);
    auto* titleLayout = new QVBoxLayout(titleSlot);
    titleLayout->setContentsMargins(0, 0, 0, 0);
    m_title = new ElidedLabel(titleSlot);
    m_title->setObjectName(u"trackTitle"_s);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    titleLayout->addWidget(m_title, 0, Qt::AlignVCenter);
    m_skeleton = new SkeletonContent(titleSlot);
    titleLayout->addWidget(m_skeleton);
    // Sweeps under the title while the clicked track is fetched before it plays.
    m_loading = new ScanIndicator(titleSlot);
    m_loading->setObjectName(u"loadingIndicator"_s);
    titleLayout->addWidget(m_loading);
    layout->addWidget(titleSlot);

    auto* times = new QHBoxLayout();
    times->setSpacing(12);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    m_elapsed = new ElidedLabel(this);
    m_elapsed->setObjectName(u"elapsedTime"_s);
    m_artist = new ElidedLabel(this);
    m_artist->setObjectName(u"artistLabel"_s);
    m_artist->setAlignment(Qt::AlignCenter);
    m_remaining = new ElidedLabel(this);
    m_remaining->setObjectName(u"remainingTime"_s);
    m_remaining->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    for (ElidedLabel* label : {m_elapsed, m_artist, m_remaining}) {
        label->setFont(small);
        label->setColor(QColor(theme::mutedText));
    }
    const int timeWidth = QFontMetrics(small).horizontalAdvance(u"-00:00"_s) + 6;
    m_elapsed->setFixedWidth(timeWidth);
    m_remaining->setFixedWidth(timeWidth);
    times->addWidget(m_elapsed);
    times->addWidget(m_artist, 1);
    times->addWidget(m_remaining);
    layout->addLayout(times);
    layout->addSpacing(4);

    auto* controls = new QHBoxLayout();
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(0);
    m_shuffle = new PlayerControl(PlayerControl::Kind::text, QSize(56, 44), this);
    m_shuffle->setObjectName(u"shuffleButton"_s);
    m_previous = new PlayerControl(PlayerControl::Kind::icon, QSize(48, 48), this);
    m_previous->setObjectName(u"previousButton"_s);
    m_previous->setIcon(u"prev"_s, 28);
    m_playPause = new PlayerControl(PlayerControl::Kind::circle, QSize(64, 64), this);
    m_playPause->setObjectName(u"playPauseButton"_s);
    m_next = new PlayerControl(PlayerControl::Kind::icon, QSize(48, 48), this);
    m_next->setObjectName(u"nextButton"_s);
    m_next->setIcon(u"next"_s, 28);
    m_repeat = new PlayerControl(PlayerControl::Kind::icon, QSize(48, 48), this);
    m_repeat->setObjectName(u"repeatButton"_s);
    m_repeat->setIcon(u"repeat"_s, 24);
    // Spread evenly: equal space before, between and after the five controls.
    controls->addStretch(1);
    for (PlayerControl* control : {m_shuffle, m_previous, m_playPause, m_next, m_repeat}) {
        controls->addWidget(control, 0, Qt::AlignVCenter);
        controls->addStretch(1);
    }
    m_volume = new VolumeControl(this);
    controls->addWidget(m_volume, 0, Qt::AlignVCenter);
    layout->addLayout(controls);

    m_shuffle->onTap = [this] {
        if (actions.toggleShuffle) {
            actions.toggleShuffle();
        }
    };
    m_previous->onTap = [this] {
        if (actions.previousTrack) {
            actions.previousTrack();
        }
    };
    m_playPause->onTap = [this] {
        if (actions.togglePlayPause) {
            actions.togglePlayPause();
        }
    };
    m_next->onTap = [this] {
        if (actions.nextTrack) {
            actions.nextTrack();
        }
    };
    m_repeat->onTap = [this] {
        if (actions.toggleRepeat) {
            actions.toggleRepeat();
        }
    };
    m_volume->onVolumeChanged = [this](double volume) {
        if (actions.setVolume) {
            actions.setVolume(volume);
        }
    };
    _render();
}

void PlayerCard::setState(const PlaybackViewState& state)
{
    if (state == m_state) {
        return;
    }
    m_state = state;
    _render();
}

void PlayerCard::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _render();
    }
    QWidget::changeEvent(event);
}

void PlayerCard::_render()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const bool hasTrack = m_state.currentTrack.has_value();
    const Milliseconds duration = m_state.duration.value_or(Milliseconds(0));
    const Milliseconds position = m_state.position;
    const double progress = hasTrack ? _progress(position, duration) : 0.0;
    m_seekBar->setValues(hasTrack && duration.count() > 0, progress, duration,
        hasTrack ? QColor(theme::primary) : disabledColor);

    // A track being fetched takes the title slot until it plays (or could not be fetched).
    const std::optional<Track>& titled = m_state.loadingTrack ? m_state.loadingTrack : m_state.currentTrack;
    m_title->setVisible(titled.has_value());
    m_skeleton->setVisible(!titled.has_value());
    m_title->setText(titled ? titled->title : QString());
    m_loading->setScanning(m_state.loadingTrack.has_value());
    m_elapsed->setText(_formatDuration(position));
    m_remaining->setText(u"-"_s + _formatDuration(duration - position));
    m_artist->setText(titled ? titled->artist.value_or(l10n.commonUnknownArtist()) : QString());

    const bool repeatOne = m_state.repeatMode == RepeatMode::one;
    m_shuffle->setText(l10n.playerRandomShort());
    m_shuffle->setTapEnabled(!repeatOne);
    m_shuffle->setColor(repeatOne    ? disabledColor
            : m_state.shuffleEnabled ? QColor(theme::primary)
                                     : QColor(theme::mutedText));
    for (PlayerControl* control : {m_previous, m_next}) {
        control->setTapEnabled(hasTrack);
        control->setColor(hasTrack ? QColor(theme::text) : disabledColor);
    }
    m_playPause->setTapEnabled(hasTrack);
    m_playPause->setIcon(m_state.isPlaying ? u"pause"_s : u"play"_s, 30);
    m_playPause->setColor(QColor(theme::onPrimary));
    m_repeat->setTapEnabled(hasTrack);
    m_repeat->setBadge(repeatOne ? u"1"_s : QString());
    m_repeat->setColor(!hasTrack ? disabledColor : repeatOne ? QColor(theme::primary) : QColor(theme::text));
    m_volume->setVolume(m_state.volume);
}

void PlayerCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(theme::outline), 1));
    painter.setBrush(QColor(theme::surface));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
}

// ---- PlayerControl -------------------------------------------------------------------------------------

PlayerControl::PlayerControl(Kind kind, QSize size, QWidget* parent)
    : QWidget(parent),
      m_kind(kind),
      m_color(theme::text)
{
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
}

void PlayerControl::setIcon(const QString& name, int iconSize)
{
    m_icon = name;
    m_iconSize = iconSize;
    update();
}

void PlayerControl::setText(const QString& text)
{
    m_text = text;
    setAccessibleName(text);
    update();
}

void PlayerControl::setColor(const QColor& color)
{
    m_color = color;
    update();
}

void PlayerControl::setBadge(const QString& badge)
{
    m_badge = badge;
    update();
}

void PlayerControl::setTapEnabled(bool enabled)
{
    m_enabled = enabled;
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void PlayerControl::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    m_pressed = m_enabled && event->button() == Qt::LeftButton;
    update();
}

void PlayerControl::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = std::exchange(m_pressed, false);
    update();
    if (wasPressed && m_enabled && event->button() == Qt::LeftButton
        && rect().contains(event->position().toPoint()) && onTap) {
        onTap();
    }
}

void PlayerControl::enterEvent(QEnterEvent* event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void PlayerControl::leaveEvent(QEvent* event)
{
    m_hovered = false;
    m_pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void PlayerControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const bool active = m_enabled && (m_hovered || m_pressed);
    if (m_kind == Kind::circle) {
        // The play/pause circle keeps its colours when disabled.
        QColor fill(theme::primary);
        if (active) {
            fill = fill.lighter(m_pressed ? 95 : 110);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    } else if (active) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme::selectedSurface));
        const qreal side = qMin(box.width(), box.height()) - 4;
        painter.drawRoundedRect(QRectF(box.center().x() - box.width() / 2 + 2, box.center().y() - side / 2,
                                    box.width() - 4, side),
            side / 2, side / 2);
    }
    if (m_kind == Kind::text) {
        QFont f = font();
        f.setWeight(QFont::DemiBold);
        painter.setFont(f);
        painter.setPen(m_color);
        painter.drawText(box, Qt::AlignCenter, m_text);
        return;
    }
    const QRectF icon(
        box.center().x() - m_iconSize / 2.0, box.center().y() - m_iconSize / 2.0, m_iconSize, m_iconSize);
    icons::paint(painter, icon, m_icon, m_color);
    if (!m_badge.isEmpty()) {
        // A small "1" over the middle of the loop icon.
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 0.72);
        f.setWeight(QFont::Bold);
        painter.setFont(f);
        painter.setPen(m_color);
        painter.drawText(icon, Qt::AlignCenter, m_badge);
    }
}

}  // namespace corvan
