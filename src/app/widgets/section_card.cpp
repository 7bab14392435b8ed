#include "widgets/section_card.h"

#include "theme/app_theme.h"
#include "widgets/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

SectionCard::SectionCard(const QString& objectName, const QString& iconName, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        u"#"_s + objectName + u" { background: #121825; border: 1px solid #2A3444; border-radius: 14px; }"_s);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(18, 16, 18, 18);
    m_layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    if (!iconName.isEmpty()) {
        auto* icon = new QLabel(this);
        icon->setPixmap(icons::icon(iconName, QColor(theme::primary), 20).pixmap(20, 20));
        header->addWidget(icon);
    }
    m_title = new QLabel(this);
    m_title->setObjectName(u"sectionTitle"_s);
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::Bold);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    m_title->setFont(titleFont);
    header->addWidget(m_title, 1);
    m_layout->addLayout(header);
}

void SectionCard::setTitle(const QString& title)
{
    m_title->setText(title);
}

QString SectionCard::title() const
{
    return m_title->text();
}

void SectionCard::setContent(QWidget* content)
{
    content->setParent(this);
    m_layout->addWidget(content);
}

QLabel* mutedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // Texts from outside (names, service messages) show as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(u"color: #8B97A8;"_s);
    label->setWordWrap(true);
    return label;
}

QLabel* errorLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(u"color: #FF6B6B;"_s);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* sectionButton(const QString& objectName, const QString& kind, QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    if (!kind.isEmpty()) {
        button->setProperty("kind", kind);
    }
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(true);
    return button;
}

}  // namespace corvan
