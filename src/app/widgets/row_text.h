#pragma once

#include <QString>

class QFont;
class QPainter;

namespace corvan {

// The two lines of text of a list row (a title over a subtitle), as track, playlist and overlay rows
// draw them: the first semi-bold in the text colour, the second in the muted colour, 2 units apart.

// The height of the two lines in `font`.
int rowTextHeight(const QFont& font);

// Paints both lines from `x`, `width` wide, centred on `midY`; each line is elided at its end.
void paintRowText(QPainter& painter, const QFont& font, int x, int midY, int width, const QString& first,
    const QString& second);

}  // namespace corvan
