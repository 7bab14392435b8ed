#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace corvan {

class ModalLayer;

// Dialogs over the overlay host of `anchor`. They do not block: the answer arrives through the callback,
// which runs after the dialog has closed and only if `anchor` still exists.

// A title, a one-line text field (focused at once, with a hint and initial text) and the buttons Cancel
// and `confirmText`. The answer is (true, the field's text) on confirm (Enter confirms too), (false, empty)
// on Cancel, Escape or a click beside the dialog.
ModalLayer* showTextInputDialog(QWidget* anchor, const QString& title, const QString& hint,
    const QString& initialText, const QString& confirmText,
    std::function<void(bool confirmed, const QString& text)> answer);

// A title, a body text and the buttons Cancel and `confirmText` (a destructive action). The answer is
// true only on confirm.
ModalLayer* showConfirmDialog(QWidget* anchor, const QString& title, const QString& body,
    const QString& confirmText, std::function<void(bool confirmed)> answer);

}  // namespace corvan
