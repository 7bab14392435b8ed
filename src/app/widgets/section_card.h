#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvan {

// A full-width card with rounded corners and a thin border, an optional icon and its title in bold above
// its content.
class SectionCard final : public QWidget {
    Q_OBJECT

public:
    SectionCard(const QString& objectName, const QString& iconName, QWidget* parent);

    void setTitle(const QString& title);
    QString title() const;
    // Takes `content` (reparented) as the card's body under the title.
    void setContent(QWidget* content);

private:
    QLabel* m_title;
    QVBoxLayout* m_layout;
};

// Secondary text in the theme's muted colour, wrapping; plain text, never markup.
QLabel* mutedLabel(const QString& text, QWidget* parent);
// A message in the theme's error colour, wrapping; plain text, never markup.
QLabel* errorLabel(QWidget* parent);
// A button of a card, of the theme's `kind` ("filled", "text", or empty for the outlined one). Enter
// presses it while it has the keyboard, as Space does.
QPushButton* sectionButton(const QString& objectName, const QString& kind, QWidget* parent);

}  // namespace corvan
