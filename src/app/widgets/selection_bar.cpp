#include "widgets/selection_bar.h"

#include "theme/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr int kGap = 10;

}  // namespace

SelectionBar::SelectionBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(u"selectionBar"_s);
    // 48 units of bar and 10 of gap below it, so the gap goes when the bar does.
    setFixedHeight(48 + kGap);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 4, 8, 4 + kGap);
    layout->setSpacing(6);
    m_count = new QLabel(this);
    m_count->setObjectName(u"selectionCount"_s);
    QFont bold = m_count->font();
    bold.setWeight(QFont::DemiBold);
    m_count->setFont(bold);
    m_count->setStyleSheet(u"color: #7FD1AE;"_s);
    layout->addWidget(m_count);
    layout->addStretch(1);
    m_buttons = new QHBoxLayout();
    m_buttons->setSpacing(4);
    layout->addLayout(m_buttons);
}

void SelectionBar::setCountText(const QString& text)
{
    m_count->setText(text);
}

QString SelectionBar::countText() const
{
    return m_count->text();
}

void SelectionBar::setActions(const QList<Action>& actions)
{
    for (QPushButton* button : std::as_const(m_buttonWidgets)) {
        button->hide();
        button->deleteLater();
    }
    m_buttonWidgets.clear();
    for (const Action& action : actions) {
        auto* button = new QPushButton(action.text, this);
        button->setObjectName(action.objectName);
        button->setProperty("kind", action.kind);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QPushButton::clicked, this, [run = action.run] {
            if (run) {
                run();
            }
        });
        m_buttons->addWidget(button);
        m_buttonWidgets.append(button);
    }
}

QPushButton* SelectionBar::button(const QString& objectName) const
{
    for (QPushButton* button : m_buttonWidgets) {
        if (button->objectName() == objectName) {
            return button;
        }
    }
    return nullptr;
}

QStringList SelectionBar::buttonNames() const
{
    QStringList names;
    for (const QPushButton* button : m_buttonWidgets) {
        names.append(button->objectName());
    }
    return names;
}

void SelectionBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x2b, 0x4a, 0x43), 1));
    painter.setBrush(QColor(0x13, 0x22, 0x24));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - kGap), 12, 12);
}

}  // namespace corvan
