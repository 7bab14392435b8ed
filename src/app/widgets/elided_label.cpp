#include "widgets/elided_label.h"

#include "theme/app_theme.h"

#include <QPainter>

namespace corvan {

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent), m_color(theme::text)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text)
{
    if (text == m_text) {
        return;
    }
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

void ElidedLabel::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void ElidedLabel::setColor(const QColor& color)
{
    m_color = color;
    update();
}

QSize ElidedLabel::sizeHint() const
{
    // Line spacing rather than the font height, so that scripts with tall marks (Devanagari) fit.
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().lineSpacing() + 2};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, fontMetrics().lineSpacing() + 2};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(m_color);
    painter.drawText(rect(), int(m_alignment), shownText());
}

}  // namespace corvan
