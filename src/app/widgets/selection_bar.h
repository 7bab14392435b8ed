#pragma once

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace corvan {

// The bar that replaces nothing and sits above the columns while something is selected: the number
// selected, then the actions as buttons.
class SelectionBar final : public QWidget {
    Q_OBJECT

public:
    explicit SelectionBar(QWidget* parent = nullptr);

    void setCountText(const QString& text);
    QString countText() const;
    // Replaces the buttons: (object name, text, kind "text" | "danger", action) in order.
    struct Action {
        QString objectName;
        QString text;
        QString kind;
        std::function<void()> run;
    };
    void setActions(const QList<Action>& actions);
    QPushButton* button(const QString& objectName) const;
    QStringList buttonNames() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_count;
    QHBoxLayout* m_buttons;
    QList<QPushButton*> m_buttonWidgets;
};

}  // namespace corvan
