#include "widgets/app_dialogs.h"

#include "l10n/app_localizations.h"
#include "widgets/modal_layer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QLabel* dialogTitle(const QString& text, QWidget* parent)
{
    auto* title = new QLabel(text, parent);
    title->setObjectName(u"dialogTitle"_s);
    title->setWordWrap(true);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    return title;
}

QPushButton* dialogButton(const QString& text, const QString& kind, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setProperty("kind", kind);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    return button;
}

// The layer for a dialog over `anchor`'s host, or null when no host can show one.
ModalLayer* makeDialog(QWidget* anchor)
{
    QWidget* host = overlayHostOf(anchor);
    if (host == nullptr) {
        return nullptr;
    }
    auto* layer = new ModalLayer(host, ModalLayer::Kind::dialog);
    auto* layout = new QVBoxLayout(layer->panel());
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);
    return layer;
}

// "Cancel" and the confirming button at the end of a dialog's column; Cancel dismisses the dialog.
std::pair<QPushButton*, QPushButton*> addDialogButtons(
    ModalLayer* layer, const QString& confirmText, const QString& confirmKind)
{
    QWidget* panel = layer->panel();
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel
        = dialogButton(AppLocalizations::of(panel).commonCancel(), u"text"_s, u"dialogCancel"_s, panel);
    auto* confirm = dialogButton(confirmText, confirmKind, u"dialogConfirm"_s, panel);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addSpacing(4);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, layer, [layer] { layer->dismiss(); });
    return {cancel, confirm};
}

}  // namespace

ModalLayer* showTextInputDialog(QWidget* anchor, const QString& title, const QString& hint,
    const QString& initialText, const QString& confirmText, std::function<void(bool, const QString&)> answer)
{
    ModalLayer* layer = makeDialog(anchor);
    if (layer == nullptr) {
        return nullptr;
    }
    QWidget* panel = layer->panel();
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    layout->addWidget(dialogTitle(title, panel));
    auto* field = new QLineEdit(initialText, panel);
    field->setObjectName(u"dialogField"_s);
    field->setPlaceholderText(hint);
    field->setMinimumHeight(38);
    layout->addWidget(field);
    const auto [cancel, confirm] = addDialogButtons(layer, confirmText, u"filled"_s);
    cancel->setFocusPolicy(Qt::ClickFocus);
    confirm->setFocusPolicy(Qt::ClickFocus);

    const QPointer<QWidget> guard(anchor);
    // Answers through a flag and a text rather than an optional: g++ 12 misreads a moved optional text
    // in this chain of lambdas as uninitialised.
    const auto reply = [guard, answer](bool confirmed, const QString& text) {
        if (guard && answer) {
            answer(confirmed, text);
        }
    };
    layer->onDismissed = [reply] { reply(false, QString()); };
    const auto submit = [layer, field, reply] {
        if (layer->isClosing()) {
            return;
        }
        const QString text = field->text();
        layer->close();
        reply(true, text);
    };
    QObject::connect(confirm, &QPushButton::clicked, layer, submit);
    QObject::connect(field, &QLineEdit::returnPressed, layer, submit);
    layer->open();
    field->setFocus(Qt::PopupFocusReason);
    field->selectAll();
    return layer;
}

ModalLayer* showConfirmDialog(QWidget* anchor, const QString& title, const QString& body,
    const QString& confirmText, std::function<void(bool)> answer)
{
    ModalLayer* layer = makeDialog(anchor);
    if (layer == nullptr) {
        return nullptr;
    }
    QWidget* panel = layer->panel();
    auto* layout = static_cast<QVBoxLayout*>(panel->layout());
    layout->addWidget(dialogTitle(title, panel));
    auto* text = new QLabel(body, panel);
    text->setObjectName(u"dialogBody"_s);
    text->setWordWrap(true);
    text->setStyleSheet(u"color: #B8C2D0;"_s);
    layout->addWidget(text);
    QPushButton* confirm = addDialogButtons(layer, confirmText, u"danger"_s).second;

    const QPointer<QWidget> guard(anchor);
    const auto reply = [guard, answer](bool confirmed) {
        if (guard && answer) {
            answer(confirmed);
        }
    };
    layer->onDismissed = [reply] { reply(false); };
    QObject::connect(confirm, &QPushButton::clicked, layer, [layer, reply] {
        if (layer->isClosing()) {
            return;
        }
        layer->close();
        reply(true);
    });
    layer->open();
    // Confirming a destructive action takes a deliberate click or Tab; the layer takes Escape.
    layer->setFocus(Qt::PopupFocusReason);
    return layer;
}

}  // namespace corvan
