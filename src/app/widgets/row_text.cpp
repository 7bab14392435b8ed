#include "widgets/row_text.h"

#include "theme/app_theme.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

namespace corvan {

namespace {

constexpr int kLineGap = 2;

QFont firstLineFont(const QFont& font)
{
    QFont bold = font;
    bold.setWeight(QFont::DemiBold);
    return bold;
}

}  // namespace

int rowTextHeight(const QFont& font)
{
    return QFontMetrics(firstLineFont(font)).lineSpacing() + kLineGap + QFontMetrics(font).lineSpacing();
}

void paintRowText(QPainter& painter, const QFont& font, int x, int midY, int width, const QString& first,
    const QString& second)
{
    const QFont firstFont = firstLineFont(font);
    const QFontMetrics firstMetrics(firstFont);
    const QFontMetrics secondMetrics(font);
    const int top = midY - (firstMetrics.lineSpacing() + kLineGap + secondMetrics.lineSpacing()) / 2;
    painter.setFont(firstFont);
    painter.setPen(QColor(theme::text));
    painter.drawText(QRect(x, top, width, firstMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
        firstMetrics.elidedText(first, Qt::ElideRight, width));
    painter.setFont(font);
    painter.setPen(QColor(theme::mutedText));
    painter.drawText(
        QRect(x, top + firstMetrics.lineSpacing() + kLineGap, width, secondMetrics.lineSpacing()),
        Qt::AlignLeft | Qt::AlignVCenter, secondMetrics.elidedText(second, Qt::ElideRight, width));
}

}  // namespace corvan
