/*
 * Slides a settings panel in from the left over a dimmed parent and offers two items, which close
 * it and then call onAccountAndSync or onStorage. m_open holds the wanted state and m_slide moves
 * the panel towards it; the widget hides once a closing slide has finished. The item texts come
 * from the storage controller, the values given to setAccountSync and the language, and a change
 * in any of them runs _retranslate. The drawer covers its parent and follows its size through an
 * event filter.
 */
#include "screens/settings_drawer.h"

#include "l10n/app_localizations.h"
#include "screens/home_sync.h"
#include "state/storage_controller.h"
#include "theme/app_theme.h"
#include "widgets/icons.h"
#include "widgets/modal_layer.h"
#include "widgets/pressable.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// A drawer item: icon, title and an optional muted subtitle.
class DrawerItem final : public Pressable {
public:
    DrawerItem(QString iconName, QWidget* parent) : Pressable(parent), m_iconName(std::move(iconName))
    {
        setFixedHeight(64);
    }

    void setTexts(const QString& title, const QString& subtitle)
    {
        m_title = title;
        m_subtitle = subtitle;
        // The texts are painted by hand, so a screen reader would find none without the accessible
        // name and description.
        setAccessibleName(title);
        setAccessibleDescription(subtitle);
        setProperty("subtitle", subtitle);
        update();
    }
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isHovered() || isPressed() || showsFocus()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(theme::selectedSurface));
            painter.drawRoundedRect(QRectF(rect()).adjusted(8, 4, -8, -4), 10, 10);
        }
        icons::paint(painter, QRectF(24, height() / 2.0 - 12, 24, 24), m_iconName, QColor(theme::primary));
        // Text starts at 64, after a margin of 24, the icon's 24 and a gap of 16. An item 300 wide
        // leaves 300 − 64 − 16 = 220 for it, and longer text is elided.
        const int textLeft = 24 + 24 + 16;
        const int textWidth = width() - textLeft - 16;
        QFont titleFont = font();
        titleFont.setWeight(QFont::DemiBold);
        painter.setFont(titleFont);
        painter.setPen(QColor(theme::text));
        const QFontMetrics titleMetrics(titleFont);
        // A lone title is centred over the full height. With a subtitle, the two lines take 12 to
        // 32 and 33 to 53 of the 64 pixels.
        if (m_subtitle.isEmpty()) {
            painter.drawText(QRect(textLeft, 0, textWidth, height()), Qt::AlignVCenter,
                titleMetrics.elidedText(m_title, Qt::ElideRight, textWidth));
            return;
        }
        painter.drawText(QRect(textLeft, 12, textWidth, 20), Qt::AlignVCenter,
            titleMetrics.elidedText(m_title, Qt::ElideRight, textWidth));
        painter.setFont(font());
        painter.setPen(QColor(theme::mutedText));
        painter.drawText(QRect(textLeft, 33, textWidth, 20), Qt::AlignVCenter,
            fontMetrics().elidedText(m_subtitle, Qt::ElideRight, textWidth));
    }

private:
    QString m_iconName;
    QString m_title;
    QString m_subtitle;
};

}  // namespace

SettingsDrawer::SettingsDrawer(StorageController& storage, QWidget* parent)
    : QWidget(parent),
      m_storage(storage)
{
    setObjectName(u"settingsDrawer"_s);
    // Without a focus policy a click could not give the drawer the keyboard focus, which
    // keyPressEvent needs to see Escape.
    setFocusPolicy(Qt::StrongFocus);
    markAsModalLayer(this);
    hide();

    m_panel = new QWidget(this);
    m_panel->setObjectName(u"settingsDrawerPanel"_s);
    m_panel->setAttribute(Qt::WA_StyledBackground);
    m_panel->setStyleSheet(
        u"#settingsDrawerPanel { background: #121825; border-right: 1px solid #2A3444; }"_s);
    auto* layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 20, 0, 16);
    layout->setSpacing(4);

    m_title = new QLabel(m_panel);
    QFont titleFont = m_title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_title->setContentsMargins(24, 0, 24, 12);
    layout->addWidget(m_title);

    auto* accountItem = new DrawerItem(u"account"_s, m_panel);
    accountItem->setObjectName(u"accountAndSyncItem"_s);
    accountItem->onTap = [this] {
        // Closing comes first, so the drawer is already on its way out when the callback opens
        // something else.
        close();
        if (onAccountAndSync) {
            onAccountAndSync();
        }
    };
    m_accountItem = accountItem;
    layout->addWidget(accountItem);
    layout->addStretch(1);

    auto* storageItem = new DrawerItem(u"folder"_s, m_panel);
    storageItem->setObjectName(u"storageItem"_s);
    storageItem->onTap = [this] {
        close();
        if (onStorage) {
            onStorage();
        }
    };
    m_storageItem = storageItem;
    layout->addWidget(storageItem);

    m_slide = new QPropertyAnimation(m_panel, "pos", this);
    m_slide->setDuration(200);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    // The animation moves just the panel. The dimming is painted by the drawer itself and depends
    // on the panel's position, so each step has to repaint the drawer.
    connect(m_slide, &QPropertyAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(m_slide, &QPropertyAnimation::finished, this, [this] {
        // One animation serves both directions, so its end hides the drawer only after a close.
        if (!m_open) {
            hide();
        }
    });

    // Resizing the parent does not resize a child by itself; eventFilter does it. The parent must
    // not be null.
    parent->installEventFilter(this);
    connect(&m_storage, &StorageController::stateChanged, this, &SettingsDrawer::_retranslate);
    _retranslate();
}

void SettingsDrawer::_retranslate()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    m_title->setText(l10n.homeSettings());
    // The cast holds because the constructor makes both items as DrawerItem, and it must stay so.
    static_cast<DrawerItem*>(m_accountItem)
        ->setTexts(l10n.homeAccountAndSync(), _accountLine(m_auth, m_sync, l10n));
    const auto& selected = m_storage.state().selected;
    // The selected storage's name stands in for the general title. The empty subtitle gives the
    // item its one-line form.
    static_cast<DrawerItem*>(m_storageItem)->setTexts(selected ? selected->name : l10n.storageTitle(), {});
}

void SettingsDrawer::setAccountSync(const AuthState& auth, const SyncState& sync)
{
    m_auth = auth;
    m_sync = sync;
    _retranslate();
}

void SettingsDrawer::_layoutPanel()
{
    setGeometry(parentWidget()->rect());
    m_panel->resize(panelWidth, height());
    // While a slide runs, the position belongs to the animation, and a move here would make the
    // panel jump. At rest it is 0 when open and −panelWidth when closed.
    if (m_slide->state() != QAbstractAnimation::Running) {
        m_panel->move(m_open ? 0 : -panelWidth, 0);
    }
}

void SettingsDrawer::open()
{
    // Set before the layout, which places the panel by it. The drawer must also be shown before it
    // can take the focus.
    m_open = true;
    _layoutPanel();
    show();
    raise();
    setFocus();
    m_slide->stop();
    m_slide->setStartValue(QPoint(-panelWidth, 0));
    m_slide->setEndValue(QPoint(0, 0));
    m_slide->start();
}

void SettingsDrawer::close()
{
    if (!m_open) {
        return;
    }
    m_open = false;
    m_slide->stop();
    // Starts from where the panel is now, so closing during the opening slide turns round without
    // a jump. The drawer stays visible until the animation has finished.
    m_slide->setStartValue(m_panel->pos());
    m_slide->setEndValue(QPoint(-panelWidth, 0));
    m_slide->start();
}

void SettingsDrawer::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        _retranslate();
    }
    QWidget::changeEvent(event);
}

void SettingsDrawer::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsDrawer::mousePressEvent(QMouseEvent* event)
{
    // A click on the dimmed screen beside the panel closes the drawer.
    if (!m_panel->geometry().contains(event->position().toPoint())) {
        close();
    }
}

void SettingsDrawer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Goes from 0 with the panel at −panelWidth to 1 with it at 0. Halfway it is 0.5 and the black
    // has an alpha of 70, against 140 when fully open.
    const qreal shown = qBound(0.0, 1.0 + m_panel->x() / qreal(panelWidth), 1.0);
    painter.fillRect(rect(), QColor(0, 0, 0, int(140 * shown)));
}

bool SettingsDrawer::eventFilter(QObject* watched, QEvent* event)
{
    // A hidden drawer can skip this, as open() lays out the panel before showing it. Returning
    // false lets the parent handle its own resize as usual.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        _layoutPanel();
    }
    return false;
}

}  // namespace corvan
