// The keyboard model of the home screen.
#include "screens/home_screen.h"

#include "state/search_query_provider.h"
#include "widgets/modal_layer.h"
#include "widgets/player_card.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Linux (X11 and Wayland) key codes are evdev codes plus 8; these are the US-layout positions.
PhysicalKey fromXkbKeycode(quint32 code)
{
    switch (code) {
    case 27:
        return PhysicalKey::r;
    case 41:
        return PhysicalKey::f;
    case 44:
        return PhysicalKey::j;
    case 45:
        return PhysicalKey::k;
    case 43:
        return PhysicalKey::h;
    case 46:
        return PhysicalKey::l;
    case 65:
        return PhysicalKey::space;
    case 9:
        return PhysicalKey::escape;
    case 111:
        return PhysicalKey::up;
    case 116:
        return PhysicalKey::down;
    case 113:
        return PhysicalKey::left;
    case 114:
        return PhysicalKey::right;
    default:
        return PhysicalKey::other;
    }
}

// Windows scan codes (set 1; the arrows are extended codes).
PhysicalKey fromWindowsScanCode(quint32 code)
{
    switch (code) {
    case 0x13:
        return PhysicalKey::r;
    case 0x21:
        return PhysicalKey::f;
    case 0x24:
        return PhysicalKey::j;
    case 0x25:
        return PhysicalKey::k;
    case 0x23:
        return PhysicalKey::h;
    case 0x26:
        return PhysicalKey::l;
    case 0x39:
        return PhysicalKey::space;
    case 0x01:
        return PhysicalKey::escape;
    case 0x148:
        return PhysicalKey::up;
    case 0x150:
        return PhysicalKey::down;
    case 0x14B:
        return PhysicalKey::left;
    case 0x14D:
        return PhysicalKey::right;
    default:
        return PhysicalKey::other;
    }
}

// macOS virtual key codes, which name positions.
PhysicalKey fromMacVirtualKey(quint32 code)
{
    switch (code) {
    case 15:
        return PhysicalKey::r;
    case 3:
        return PhysicalKey::f;
    case 38:
        return PhysicalKey::j;
    case 40:
        return PhysicalKey::k;
    case 4:
        return PhysicalKey::h;
    case 37:
        return PhysicalKey::l;
    case 49:
        return PhysicalKey::space;
    case 53:
        return PhysicalKey::escape;
    case 126:
        return PhysicalKey::up;
    case 125:
        return PhysicalKey::down;
    case 123:
        return PhysicalKey::left;
    case 124:
        return PhysicalKey::right;
    default:
        return PhysicalKey::other;
    }
}

PhysicalKey fromKeyCode(int key)
{
    switch (key) {
    case Qt::Key_R:
        return PhysicalKey::r;
    case Qt::Key_F:
        return PhysicalKey::f;
    case Qt::Key_J:
        return PhysicalKey::j;
    case Qt::Key_K:
        return PhysicalKey::k;
    case Qt::Key_H:
        return PhysicalKey::h;
    case Qt::Key_L:
        return PhysicalKey::l;
    case Qt::Key_Space:
        return PhysicalKey::space;
    case Qt::Key_Escape:
        return PhysicalKey::escape;
    case Qt::Key_Up:
        return PhysicalKey::up;
    case Qt::Key_Down:
        return PhysicalKey::down;
    case Qt::Key_Left:
        return PhysicalKey::left;
    case Qt::Key_Right:
        return PhysicalKey::right;
    default:
        return PhysicalKey::other;
    }
}

bool isEditableText(const QWidget* widget)
{
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        return !line->isReadOnly();
    }
    if (const auto* text = qobject_cast<const QTextEdit*>(widget)) {
        return !text->isReadOnly();
    }
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        return !plain->isReadOnly();
    }
    return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

// One printable character: a single UTF-16 code unit above 31, not 127 and not white space.
bool isPrintable(const QString& text)
{
    if (text.size() != 1) {
        return false;
    }
    const QChar c = text.at(0);
    return c.unicode() > 31 && c.unicode() != 127 && !c.isSpace();
}

}  // namespace

PhysicalKey physicalKeyOf(const QKeyEvent& event)
{
    const QString platform = QGuiApplication::platformName();
    if (platform == u"xcb"_s || platform == u"wayland"_s || platform == u"offscreen"_s) {
        if (event.nativeScanCode() != 0) {
            return fromXkbKeycode(event.nativeScanCode());
        }
    } else if (platform == u"windows"_s) {
        if (event.nativeScanCode() != 0) {
            return fromWindowsScanCode(event.nativeScanCode());
        }
    } else if (platform == u"cocoa"_s) {
        // The virtual key code 0 is the A key, which this model does not use; treat it as unknown.
        if (event.nativeVirtualKey() != 0) {
            return fromMacVirtualKey(event.nativeVirtualKey());
        }
    }
    return fromKeyCode(event.key());
}

bool HomeScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType() || !isVisible()) {
        return false;
    }
    auto* target = static_cast<QWidget*>(watched);
    // Only keys meant for this screen: its own widgets or the window around it when nothing has focus;
    // not those of a dialog, a sheet or the drawer above it, nor of another window.
    const bool forThisScreen = target == this || isAncestorOf(target) || target == window();
    if (!forThisScreen || isInsideModalLayer(target)) {
        return false;
    }
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && isInsideModalLayer(focus)) {
        return false;
    }
    return _handleKeyEvent(static_cast<QKeyEvent*>(event));
}

bool HomeScreen::_handleKeyEvent(QKeyEvent* event)
{
    const PhysicalKey key = physicalKeyOf(*event);
    const bool searchFocused = m_search->hasFocus();
    const bool modifier = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    // Held keys repeat key-down events; only the first press acts. A repeat of a key that the model uses
    // is still taken, so that it does not reach a focused control either.
    const bool act = !event->isAutoRepeat();

    // 1. Escape leaves the search field (keeping its text).
    if (key == PhysicalKey::escape) {
        if (searchFocused) {
            if (act) {
                _removeSearchFocus();
            }
            return true;
        }
        return false;
    }
    // 2. Another text field has the keyboard.
    QWidget* focus = QApplication::focusWidget();
    if (focus != nullptr && focus != m_search && isEditableText(focus)) {
        return false;
    }
    // 3. The search field takes plain keys.
    if (searchFocused && !modifier) {
        return false;
    }
    // 4. Space plays the focused item with a modifier, else plays or pauses.
    if (key == PhysicalKey::space) {
        if (act) {
            modifier ? _playFocusedTrack() : _togglePlayPause();
        }
        return true;
    }
    // 5. Typing starts a search.
    if (!modifier) {
        if (searchFocused || !isPrintable(event->text())) {
            return false;
        }
        const QString text = m_search->text() + event->text();
        m_search->setFocus(Qt::ShortcutFocusReason);
        m_search->setText(text);
        m_search->setCursorPosition(int(text.size()));
        // Focusing may select the text on some styles; the caret goes to the end again after the frame.
        QTimer::singleShot(
            0, m_search, [field = m_search] { field->setCursorPosition(int(field->text().size())); });
        m_holders.searchQuery.setText(text);
        return true;
    }
    // 6. Shortcuts with a modifier.
    switch (key) {
    case PhysicalKey::r:
        if (act) {
            if (m_holders.playback != nullptr) {
                m_playerCard->actions.toggleRepeat();
            }
        }
        return true;
    case PhysicalKey::f:
        if (act) {
            m_search->setFocus(Qt::ShortcutFocusReason);
            m_search->selectAll();
        }
        return true;
    case PhysicalKey::j:
    case PhysicalKey::down:
        if (act) {
            _removeSearchFocus();
            _moveFocus(1);
        }
        return true;
    case PhysicalKey::k:
    case PhysicalKey::up:
        if (act) {
            _removeSearchFocus();
            _moveFocus(-1);
        }
        return true;
    case PhysicalKey::h:
    case PhysicalKey::left:
        if (act) {
            _removeSearchFocus();
            _switchColumn(Column::tracks);
        }
        return true;
    case PhysicalKey::l:
    case PhysicalKey::right:
        if (act) {
            _removeSearchFocus();
            _switchColumn(Column::playlists);
        }
        return true;
    default:
        return false;
    }
}

}  // namespace corvan
