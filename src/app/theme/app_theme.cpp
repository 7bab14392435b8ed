#include "theme/app_theme.h"

#include <QApplication>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

namespace corvan {

QPalette AppTheme::palette()
{
    const QColor background(theme::background);
    const QColor surface(theme::surface);
    const QColor text(theme::text);
    const QColor muted(theme::mutedText);

    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, surface);
    p.setColor(QPalette::AlternateBase, QColor(theme::selectedSurface));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Button, surface);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor(theme::error));
    p.setColor(QPalette::Highlight, QColor(theme::primary));
    p.setColor(QPalette::HighlightedText, QColor(theme::onPrimary));
    p.setColor(QPalette::Link, QColor(theme::primary));
    p.setColor(QPalette::ToolTipBase, surface);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, QColor(theme::outlineVariant));
    p.setColor(QPalette::Midlight, QColor(theme::outlineVariant));
    p.setColor(QPalette::Mid, QColor(theme::outline));
    p.setColor(QPalette::Dark, QColor(theme::outline));
    p.setColor(QPalette::Shadow, Qt::black);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    return p;
}

QFont AppTheme::font()
{
    QFont font;
    font.setFamilies({u"SF Pro Display"_s, u"Noto Sans"_s, u"Noto Sans Devanagari"_s, u"Noto Sans CJK SC"_s,
        u"DejaVu Sans"_s});
    font.setPointSizeF(10.5);
    return font;
}

QString AppTheme::styleSheet()
{
    // Custom widgets paint themselves; this covers the stock controls they are built from.
    return uR"(
QToolTip { background: #121825; color: #E6EDF5; border: 1px solid #2A3444; padding: 4px 6px; }
QPushButton { background: #121825; color: #E6EDF5; border: 1px solid #2A3444; border-radius: 8px;
              padding: 6px 14px; }
QPushButton:hover { border-color: #3B475A; }
QPushButton:disabled { color: #8B97A8; }
QPushButton:focus { border-color: #7FD1AE; }
QToolButton { background: transparent; color: #E6EDF5; border: none; border-radius: 6px; padding: 4px 8px; }
QToolButton:hover { background: #151C2A; }
QToolButton:disabled { color: #5F6B7C; }
QToolButton:focus { background: #182133; }
QComboBox { background: #0B0F14; color: #E6EDF5; border: 1px solid #2A3444; border-radius: 8px;
            padding: 5px 10px; min-width: 140px; }
QComboBox:hover, QComboBox:focus { border-color: #3B475A; }
QComboBox::drop-down { border: none; width: 26px; }
QComboBox::down-arrow { image: url(:/icons/combo_arrow.svg); width: 16px; height: 16px; }
QComboBox QAbstractItemView { background: #121825; color: #E6EDF5; border: 1px solid #2A3444;
                              selection-background-color: #182133; selection-color: #7FD1AE; outline: 0; }
QLineEdit { background: #0B0F14; color: #E6EDF5; border: 1px solid #2A3444; border-radius: 8px;
            padding: 6px 10px; selection-background-color: #7FD1AE; selection-color: #0B0F14; }
QLineEdit:focus { border-color: #7FD1AE; }
QScrollArea { background: transparent; border: none; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: #3B475A; border-radius: 4px; min-height: 32px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QMenu { background: #121825; color: #E6EDF5; border: 1px solid #2A3444; }
QMenu::item:selected { background: #182133; }
QDialog { background: #121825; }
QPushButton[kind="text"], QPushButton[kind="dangerText"] { background: transparent; border: none;
              border-radius: 10px; padding: 8px 14px; font-weight: 600; }
QPushButton[kind="text"] { color: #7FD1AE; }
QPushButton[kind="dangerText"] { color: #FF6B6B; }
QPushButton[kind="text"]:hover, QPushButton[kind="dangerText"]:hover { background: #1E293B; }
QPushButton[kind="filled"], QPushButton[kind="danger"] { border: none; border-radius: 10px;
              padding: 8px 18px; font-weight: 600; color: #0B0F14; }
QPushButton[kind="filled"] { background: #7FD1AE; }
QPushButton[kind="filled"]:hover { background: #95DDBE; }
QPushButton[kind="danger"] { background: #FF6B6B; }
QPushButton[kind="danger"]:hover { background: #FF8585; }
QPushButton[kind="filled"]:focus, QPushButton[kind="danger"]:focus { border: 2px solid #E6EDF5; }
QPushButton[kind="filled"]:disabled { background: #2C4A42; color: #8B97A8; }
QPushButton[kind="text"]:disabled { color: #5F6B7C; }
)"_s;
}

void AppTheme::apply(QApplication& application)
{
    if (QStyle* fusion = QStyleFactory::create(u"Fusion"_s)) {
        application.setStyle(fusion);
    }
    application.setPalette(palette());
    application.setFont(font());
    application.setStyleSheet(styleSheet());
}

}  // namespace corvan
