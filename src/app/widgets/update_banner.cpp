#include "widgets/update_banner.h"

#include "l10n/app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/icons.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kPadding = 16;
constexpr int kIcon = 24;

QPushButton* bannerButton(const QString& kind, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setProperty("kind", kind);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

GlobalUpdateBanner::GlobalUpdateBanner(QWidget* window, double heightFactor)
    : QWidget(window),
      m_heightFactor(_clampedHeightFactor(heightFactor))
{
    setObjectName(u"updateBanner"_s);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding - 4);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    auto* symbol = new QLabel(this);
    symbol->setObjectName(u"updateBannerSymbol"_s);
    symbol->setPixmap(icons::icon(u"update"_s, QColor(theme::primary), kIcon).pixmap(kIcon, kIcon));
    symbol->setFixedSize(kIcon, kIcon);
    top->addWidget(symbol, 0, Qt::AlignTop);
    m_message = new QLabel(this);
    m_message->setObjectName(u"updateBannerMessage"_s);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    top->addWidget(m_message, 1);
    column->addLayout(top);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_skip = bannerButton(u"text"_s, u"updateBannerSkip"_s, this);
    m_install = bannerButton(u"filled"_s, u"updateBannerInstall"_s, this);
    buttons->addWidget(m_skip);
    buttons->addWidget(m_install);
    column->addLayout(buttons);
    connect(m_skip, &QPushButton::clicked, this, &GlobalUpdateBanner::skipRequested);
    connect(m_install, &QPushButton::clicked, this, &GlobalUpdateBanner::installRequested);
    _retranslate();

    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(0.0);
    setGraphicsEffect(m_opacity);
    m_slide = new QVariantAnimation(this);
    m_slide->setDuration(slideMs);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    m_slide->setStartValue(0.0);
    m_slide->setEndValue(0.0);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this] { _place(); });
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(fadeMs);
    m_fade->setStartValue(0.0);
    m_fade->setEndValue(0.0);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
        [this](const QVariant& value) { m_opacity->setOpacity(value.toDouble()); });
    connect(m_slide, &QVariantAnimation::finished, this, [this] {
        if (!m_shown) {
            hide();
        }
    });

    window->installEventFilter(this);
    hide();
}

double GlobalUpdateBanner::_clampedHeightFactor(double factor)
{
    return std::isfinite(factor) ? std::clamp(factor, 0.1, 0.6) : 0.25;
}

QRect GlobalUpdateBanner::_bannerRect(QSize window, double heightFactor)
{
    const int width = std::max(0, std::min(window.width() - 2 * margin, maxWidth));
    const int height = int(std::lround(window.height() * _clampedHeightFactor(heightFactor)));
    return {(window.width() - width) / 2, margin, width, height};
}

void GlobalUpdateBanner::setShown(bool shown)
{
    if (shown == m_shown) {
        return;
    }
    m_shown = shown;
    // Hidden or on its way out, it lets every click through to the screen below.
    setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    const auto animate = [shown](QVariantAnimation* animation) {
        const double from = animation->state() == QAbstractAnimation::Running
            ? animation->currentValue().toDouble()
            : (shown ? 0.0 : 1.0);
        animation->stop();
        animation->setStartValue(from);
        animation->setEndValue(shown ? 1.0 : 0.0);
        animation->start();
    };
    if (shown) {
        show();
        raise();
    }
    animate(m_slide);
    animate(m_fade);
}

void GlobalUpdateBanner::_place()
{
    const QWidget* window = parentWidget();
    const QRect target = _bannerRect(window->size(), m_heightFactor);
    const double progress = m_slide->state() == QAbstractAnimation::Running
        ? m_slide->currentValue().toDouble()
        : (m_shown ? 1.0 : 0.0);
    // From just above the window's top edge down to its place.
    const int hiddenTop = -target.height();
    const int top = hiddenTop + int(std::lround(progress * (target.top() - hiddenTop)));
    setGeometry(target.left(), top, target.width(), target.height());
}

void GlobalUpdateBanner::_retranslate()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_message->setText(l10n.updateBannerMessage());
    m_skip->setText(l10n.skip());
    m_install->setText(l10n.install());
    setAccessibleName(l10n.updateBannerMessage());
}

void GlobalUpdateBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor(theme::outlineVariant), 1.0));
    painter.setBrush(QColor(theme::surface));
    painter.drawRoundedRect(box, 14, 14);
}

void GlobalUpdateBanner::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
}

bool GlobalUpdateBanner::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _place();
    }
    return false;
}

}  // namespace corvan
