// The widgets of the account section and how each redraw fills them from the holders and the flags.
#include "screens/sync_account_section.h"

#include "l10n/app_localizations.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "widgets/section_card.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Fields stay readable on a wide window instead of stretching across it.
constexpr int fieldMaxWidth = 420;

// The switch has no default, so a compiler that checks enum switches can point out a status added
// later. The error case borrows the general sync error wording; the detail from the state goes to
// m_encryptionError in refresh.
QString e2eeStatusLabel(E2eeStatus status, const AppLocalizations& l10n)
{
    switch (status) {
    case E2eeStatus::disabled:
        return l10n.e2eeDisabled();
    case E2eeStatus::loadingContext:
        return l10n.e2eeLoading();
    case E2eeStatus::locked:
        return l10n.e2eeOff();
    case E2eeStatus::unlocked:
        return l10n.e2eeOn();
    case E2eeStatus::error:
        return l10n.syncStatusError();
    }
    // Reached only by a value that matches none of the cases; it then reads as disabled.
    return l10n.e2eeDisabled();
}

// Messages are held as keys and turned into text at each redraw, so after a language change the
// next refresh shows the same message in the new language.
QString messageText(LocalMessageKey key, const AppLocalizations& l10n)
{
    switch (key) {
    case LocalMessageKey::authCodeRequested:
        return l10n.authCodeRequested();
    case LocalMessageKey::authLoggedIn:
        return l10n.authLoggedIn();
    case LocalMessageKey::authLoggedOut:
        return l10n.authLoggedOut();
    case LocalMessageKey::commonCouldNotOpenBrowser:
        return l10n.commonCouldNotOpenBrowser();
    case LocalMessageKey::syncPasswordSaved:
        return l10n.syncPasswordSaved();
    case LocalMessageKey::syncFailedToSetPassword:
        return l10n.syncFailedToSetPassword();
    case LocalMessageKey::syncPasswordsDoNotMatch:
        return l10n.syncPasswordsDoNotMatch();
    }
    // An empty string makes refresh hide the message line.
    return {};
}

// Captions start empty because refresh sets their text, which keeps the wording in one place and
// lets it follow the language.
QLabel* caption(QWidget* parent)
{
    return mutedLabel(QString(), parent);
}

// The width limit is only a default: a caller may set another one afterwards, as the code field
// does with 220.
QLineEdit* textField(const QString& objectName, QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setMinimumHeight(38);
    field->setMaximumWidth(fieldMaxWidth);
    return field;
}

// The margins are zero so that nested columns keep the same left edge as the widgets around them.
QWidget* column(QWidget* parent, int spacing = 8)
{
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// The cast is unchecked, so pass only widgets made by column(), which gives them a QVBoxLayout.
QVBoxLayout* columnLayout(QWidget* widget)
{
    return static_cast<QVBoxLayout*>(widget->layout());
}

// The layout is returned without an owner; the caller has to hand it on through addLayout or
// setLayout. Adding it to a parent layout does not require its widgets to be created anew: they
// already have their parent from construction.
QHBoxLayout* row()
{
    auto* layout = new QHBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    return layout;
}

// An empty string counts as absent, so an empty e-mail falls back to the general label and an
// empty error takes up no line.
bool isPresent(const std::optional<QString>& text)
{
    return text && !text->isEmpty();
}

}  // namespace

// Builds two blocks because they live for different spans: m_emailBlock stays through both sign-in
// steps, while m_emailStep, with consent and the send button, gives way to the code step. refresh
// touches the widgets of all three build methods, so each of them has to run before the first
// refresh.
void SyncAccountSection::_buildEmailStep()
{
    // The e-mail stays editable in the code step: an edit to another address leaves the code step.
    m_emailBlock = column(this);
    m_emailBlock->setObjectName(u"emailBlock"_s);
    m_emailCaption = caption(m_emailBlock);
    columnLayout(m_emailBlock)->addWidget(m_emailCaption);
    m_emailField = textField(u"emailField"_s, m_emailBlock);
    m_emailField->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    // The field is shared by both steps, so the step is asked for at the key press and not when
    // connecting. Enter calls the handler directly, without going through a button's enabled
    // state.
    connect(m_emailField, &QLineEdit::returnPressed, this, [this] {
        if (_showOtpField()) {
            _verifyCode();
        } else {
            _requestCode();
        }
    });
    m_emailCaption->setBuddy(m_emailField);
    columnLayout(m_emailBlock)->addWidget(m_emailField);
    m_emailError = errorLabel(m_emailBlock);
    m_emailError->setObjectName(u"emailError"_s);
    columnLayout(m_emailBlock)->addWidget(m_emailError);

    m_emailStep = column(this);
    m_emailStep->setObjectName(u"emailStep"_s);
    QVBoxLayout* layout = columnLayout(m_emailStep);

    auto* consentRow = new QWidget(m_emailStep);
    auto* consent = row();
    consent->setSpacing(4);
    consentRow->setLayout(consent);
    m_consentBox = new QCheckBox(consentRow);
    m_consentBox->setObjectName(u"consentCheckBox"_s);
    m_consentBox->setCursor(Qt::PointingHandCursor);
    // The box glows softly while the pointer is over it.
    m_consentBox->setStyleSheet(uR"(
QCheckBox#consentCheckBox { padding: 5px; border-radius: 9px; }
QCheckBox#consentCheckBox:hover { background: rgba(127, 209, 174, 0.16); }
QCheckBox#consentCheckBox::indicator { width: 16px; height: 16px; border: 2px solid #3B475A;
    border-radius: 5px; background: #0B0F14; }
QCheckBox#consentCheckBox::indicator:hover, QCheckBox#consentCheckBox::indicator:focus { border-color: #7FD1AE; }
QCheckBox#consentCheckBox::indicator:checked { background: #7FD1AE; border-color: #7FD1AE;
    image: url(:/icons/check.svg); }
QCheckBox#consentCheckBox::indicator:disabled { border-color: #2A3444; }
)"_s);
    // The send button depends on the tick, so each change redraws. refresh never sets the tick
    // itself, so this cannot loop.
    connect(m_consentBox, &QCheckBox::toggled, this, &SyncAccountSection::refresh);
    consent->addWidget(m_consentBox, 0, Qt::AlignTop);
    m_consentText = new QLabel(consentRow);
    m_consentText->setObjectName(u"consentText"_s);
    m_consentText->setWordWrap(true);
    // Rich text is needed for the two links; refresh escapes the translated parts so that
    // characters such as "&" or "<" show as written.
    m_consentText->setTextFormat(Qt::RichText);
    m_consentText->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The first line level with the box.
    m_consentText->setContentsMargins(0, 5, 0, 0);
    // The link targets are names, not addresses, and must match those passed to link() in refresh.
    // QLabel reports them here because opening external links is left off; an unknown name does
    // nothing.
    connect(m_consentText, &QLabel::linkActivated, this, [this](const QString& link) {
        if (link == u"consent"_s) {
            _openTerms();
        } else if (link == u"privacy"_s) {
            _openPrivacy();
        }
    });
    consent->addWidget(m_consentText, 1);
    layout->addWidget(consentRow);

    auto* send = row();
    m_sendCodeButton = sectionButton(u"sendCodeButton"_s, u"filled"_s, m_emailStep);
    connect(m_sendCodeButton, &QPushButton::clicked, this, &SyncAccountSection::_requestCode);
    send->addWidget(m_sendCodeButton);
    m_emailResendLabel = mutedLabel(QString(), m_emailStep);
    m_emailResendLabel->setObjectName(u"resendLabel"_s);
    m_emailResendLabel->setWordWrap(false);
    send->addWidget(m_emailResendLabel);
    send->addStretch(1);
    layout->addLayout(send);
}

// The button and Enter in the code field both lead to _verifyCode, as does Enter in the e-mail
// field during this step.
void SyncAccountSection::_buildCodeStep()
{
    m_codeStep = column(this);
    m_codeStep->setObjectName(u"codeStep"_s);
    QVBoxLayout* layout = columnLayout(m_codeStep);

    m_codeCaption = caption(m_codeStep);
    layout->addWidget(m_codeCaption);
    auto* line = row();
    m_codeField = textField(u"codeField"_s, m_codeStep);
    // QLineEdit cuts typed or pasted text at this length.
    m_codeField->setMaxLength(otpCodeLength);
    m_codeField->setMaximumWidth(220);
    // The hint only advises the input method, for example which on-screen keyboard to show; it
    // does not keep letters out of the field.
    m_codeField->setInputMethodHints(Qt::ImhDigitsOnly);
    m_codeCaption->setBuddy(m_codeField);
    connect(m_codeField, &QLineEdit::returnPressed, this, &SyncAccountSection::_verifyCode);
    line->addWidget(m_codeField, 1);
    m_verifyButton = sectionButton(u"verifyButton"_s, u"filled"_s, m_codeStep);
    connect(m_verifyButton, &QPushButton::clicked, this, &SyncAccountSection::_verifyCode);
    line->addWidget(m_verifyButton);
    m_cancelButton = sectionButton(u"cancelCodeButton"_s, QString(), m_codeStep);
    connect(m_cancelButton, &QPushButton::clicked, this, &SyncAccountSection::_cancelCodeVerification);
    line->addWidget(m_cancelButton);
    line->addStretch(1);
    layout->addLayout(line);
    // A second countdown label is needed because the first one is hidden together with
    // m_emailStep. refresh gives both the same text.
    m_codeResendLabel = mutedLabel(QString(), m_codeStep);
    m_codeResendLabel->setObjectName(u"codeResendLabel"_s);
    layout->addWidget(m_codeResendLabel);
}

// The forget button and the password row are alternatives: refresh shows one of them, depending on
// whether encryption is unlocked.
void SyncAccountSection::_buildSignedIn()
{
    m_signedIn = column(this);
    m_signedIn->setObjectName(u"signedInAccount"_s);
    QVBoxLayout* layout = columnLayout(m_signedIn);

    auto* account = row();
    m_accountLabel = new QLabel(m_signedIn);
    m_accountLabel->setObjectName(u"accountLabel"_s);
    // The label shows the account's e-mail as it comes, so anything that looks like markup must
    // appear literally.
    m_accountLabel->setTextFormat(Qt::PlainText);
    m_accountLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    account->addWidget(m_accountLabel);
    account->addStretch(1);
    m_logoutButton = sectionButton(u"logoutButton"_s, QString(), m_signedIn);
    connect(m_logoutButton, &QPushButton::clicked, this, &SyncAccountSection::_logout);
    account->addWidget(m_logoutButton);
    layout->addLayout(account);

    m_encryptionLabel = mutedLabel(QString(), m_signedIn);
    m_encryptionLabel->setObjectName(u"encryptionLabel"_s);
    layout->addWidget(m_encryptionLabel);
    m_encryptionError = errorLabel(m_signedIn);
    m_encryptionError->setObjectName(u"encryptionError"_s);
    layout->addWidget(m_encryptionError);

    auto* forget = row();
    m_forgetPasswordButton = sectionButton(u"forgetPasswordButton"_s, QString(), m_signedIn);
    // The redraw comes before forgetPassword starts, so it still shows the old encryption status
    // and only removes the message. The button gives way to the password row at a later refresh,
    // once the status is no longer unlocked.
    connect(m_forgetPasswordButton, &QPushButton::clicked, this, [this] {
        // What the line said about the password in use is not true any more.
        _setMessageText(std::nullopt);
        refresh();
        runDetached(m_deps.e2ee.forgetPassword(), u"Forget password failed: "_s);
    });
    forget->addWidget(m_forgetPasswordButton);
    forget->addStretch(1);
    layout->addLayout(forget);

    m_passwordRow = column(m_signedIn);
    m_passwordRow->setObjectName(u"masterPasswordRow"_s);
    m_passwordCaption = caption(m_passwordRow);
    columnLayout(m_passwordRow)->addWidget(m_passwordCaption);
    auto* line = row();
    m_passwordField = textField(u"masterPasswordField"_s, m_passwordRow);
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setStyleSheet(u"lineedit-password-character: 8226;"_s);  // "•"
    // The echo mode only masks the text on screen; these hints ask the input method not to store,
    // predict or capitalise it.
    m_passwordField->setInputMethodHints(
        Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_passwordCaption->setBuddy(m_passwordField);
    connect(m_passwordField, &QLineEdit::returnPressed, this, &SyncAccountSection::_setPassword);
    line->addWidget(m_passwordField, 1);
    m_setPasswordButton = sectionButton(u"setPasswordButton"_s, u"filled"_s, m_passwordRow);
    connect(m_setPasswordButton, &QPushButton::clicked, this, &SyncAccountSection::_setPassword);
    line->addWidget(m_setPasswordButton);
    line->addStretch(1);
    columnLayout(m_passwordRow)->addLayout(line);
    // The account's first password: typed again, and the one sentence on what losing it means.
    m_passwordRepeatCaption = caption(m_passwordRow);
    columnLayout(m_passwordRow)->addWidget(m_passwordRepeatCaption);
    // Shown only when m_firstPassword is true. Enter here submits just as it does in the first
    // field.
    m_passwordRepeatField = textField(u"masterPasswordRepeatField"_s, m_passwordRow);
    m_passwordRepeatField->setEchoMode(QLineEdit::Password);
    m_passwordRepeatField->setStyleSheet(u"lineedit-password-character: 8226;"_s);
    m_passwordRepeatField->setInputMethodHints(
        Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_passwordRepeatCaption->setBuddy(m_passwordRepeatField);
    connect(m_passwordRepeatField, &QLineEdit::returnPressed, this, &SyncAccountSection::_setPassword);
    columnLayout(m_passwordRow)->addWidget(m_passwordRepeatField);
    m_notRecoverableLabel = mutedLabel(QString(), m_passwordRow);
    m_notRecoverableLabel->setObjectName(u"masterPasswordNotRecoverable"_s);
    columnLayout(m_passwordRow)->addWidget(m_notRecoverableLabel);
    layout->addWidget(m_passwordRow);
}

// Redraws the whole section from the current state, hidden parts included, so it can be called
// after any change. It leaves the contents of the input fields and the tick alone, so a redraw
// does not lose what was typed.
void SyncAccountSection::refresh()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const AuthState& auth = m_deps.auth.state();
    const bool signedIn = auth.isLoggedIn();
    const bool codeStep = _showOtpField();
    // Has to be read before the setVisible calls below. isHidden tells whether the step itself was
    // hidden; isVisible would also be false while the window is not shown, and the step would then
    // seem to appear at every redraw.
    const bool codeStepAppears = codeStep && m_codeStep->isHidden();
    const bool emailStepAppears = !signedIn && !codeStep && m_emailStep->isHidden();
    // Also read before anything is hidden, since Qt moves the focus away from a widget that
    // disappears. Without focus in the form, a redraw must not pull the keyboard from elsewhere.
    const bool hadFocus = m_codeStep->isAncestorOf(focusWidget()) || m_emailStep->isAncestorOf(focusWidget())
        || m_emailBlock->isAncestorOf(focusWidget());
    // Signed in shows m_signedIn alone, whatever _showOtpField says. Signed out shows the e-mail
    // block with either the e-mail step or the code step.
    m_emailBlock->setVisible(!signedIn);
    m_emailStep->setVisible(!signedIn && !codeStep);
    m_codeStep->setVisible(!signedIn && codeStep);
    m_signedIn->setVisible(signedIn);
    // The keyboard follows the sign-in form from one step to the other.
    if (hadFocus && codeStepAppears) {
        m_codeField->setFocus(Qt::OtherFocusReason);
    } else if (hadFocus && emailStepAppears && !m_emailField->hasFocus()) {
        // Editing the address can itself end the code step; the cursor is then already in this
        // field and is left as it is.
        m_emailField->setFocus(Qt::OtherFocusReason);
    }

    // With m_cooldownSeconds at 30 both countdown labels show and sending is disabled; at 0 the
    // labels hide, and the send button depends on its other conditions.
    const QString countdown = l10n.syncResendIn(_formatSeconds(m_cooldownSeconds));
    const bool counting = m_cooldownSeconds > 0;

    // E-mail step.
    m_emailCaption->setText(l10n.commonEmail());
    const std::optional<QString> emailError = _emailErrorText();
    m_emailError->setText(emailError.value_or(QString()));
    m_emailError->setVisible(emailError.has_value());
    m_consentBox->setEnabled(!m_busy);
    // Only the text is escaped, so the target must be a fixed name. For "privacy" and "A & B" the
    // link's text becomes "A &amp; B" and its target stays "privacy".
    const auto link = [](const QString& target, const QString& text) -> QString {
        return u"<a href=\""_s + target + u"\" style=\"color: #7FD1AE; text-decoration: none;\">"_s
            + text.toHtmlEscaped() + u"</a>"_s;
    };
    // The parts are joined in this fixed order with nothing between them, so the translations must
    // bring their own spaces.
    m_consentText->setText(l10n.syncSendCodeAgreementPrefix().toHtmlEscaped()
        + link(u"consent"_s, l10n.syncUserAgreement()) + l10n.syncAgreementAnd().toHtmlEscaped()
        + link(u"privacy"_s, l10n.syncPrivacyPolicy()) + l10n.syncAgreementDot().toHtmlEscaped());
    m_sendCodeButton->setText(m_busy ? l10n.syncSending() : l10n.syncSendCode());
    // Evaluated only here, so a change to any of these conditions shows on the button at the next
    // refresh.
    m_sendCodeButton->setEnabled(
        !m_busy && m_cooldownSeconds < 1 && _isEmailValid(_email()) && m_consentBox->isChecked());
    m_emailResendLabel->setText(countdown);
    m_emailResendLabel->setVisible(counting);

    // Code step.
    m_codeCaption->setText(l10n.commonOtpCode());
    // One m_busy flag serves sending, verifying and logging out; each visible step words it in its
    // own way.
    m_verifyButton->setText(m_busy ? l10n.syncVerifying() : l10n.commonVerify());
    m_verifyButton->setEnabled(!m_busy);
    m_cancelButton->setText(l10n.commonCancel());
    m_cancelButton->setEnabled(!m_busy);
    m_codeResendLabel->setText(countdown);
    m_codeResendLabel->setVisible(counting);

    // Signed in.
    m_accountLabel->setText(isPresent(auth.email) ? *auth.email : l10n.homeLoggedIn());
    m_logoutButton->setText(m_busy ? l10n.commonPleaseWait() : l10n.commonLogout());
    m_logoutButton->setEnabled(!m_busy);
    const E2eeState& e2ee = m_deps.e2ee.state();
    m_encryptionLabel->setText(l10n.syncEncryptionLabel(e2eeStatusLabel(e2ee.status, l10n)));
    m_encryptionError->setText(e2ee.errorMessage.value_or(QString()));
    m_encryptionError->setVisible(isPresent(e2ee.errorMessage));
    const bool unlocked = e2ee.status == E2eeStatus::unlocked;
    m_forgetPasswordButton->setText(l10n.syncForgetPassword());
    m_forgetPasswordButton->setVisible(unlocked);
    // The row shows for every status but unlocked, so also while loading or after an error.
    m_passwordRow->setVisible(!unlocked);
    m_passwordCaption->setText(l10n.syncMasterPassword());
    // While it is not known whether this is the account's first password, it counts as not the
    // first, and the repeat field stays hidden.
    const bool first = m_firstPassword.value_or(false);
    m_passwordRepeatCaption->setText(l10n.syncMasterPasswordRepeat());
    m_passwordRepeatCaption->setVisible(first);
    m_passwordRepeatField->setVisible(first);
    m_notRecoverableLabel->setText(l10n.syncMasterPasswordNotRecoverable());
    m_notRecoverableLabel->setVisible(first);
    m_setPasswordButton->setText(l10n.syncSetPassword());
    // Setting a password has its own flag, so it does not disable the logout button, nor does
    // m_busy disable this one.
    m_setPasswordButton->setEnabled(!m_settingPassword);

    // Under both.
    const QString message = _resolveMessage();
    m_messageLabel->setText(message);
    m_messageLabel->setVisible(!message.isEmpty());
    // The sign-in error has its own label, so it can stand beside a message instead of replacing
    // it.
    m_authErrorLabel->setText(auth.errorMessage.value_or(QString()));
    m_authErrorLabel->setVisible(isPresent(auth.errorMessage));
}

// A key wins over stored text. The key is translated at each call, while m_messageText is shown as
// it was stored; with neither, the result is empty and the line is hidden.
QString SyncAccountSection::_resolveMessage() const
{
    if (m_messageKey) {
        return messageText(*m_messageKey, AppLocalizations::of(this));
    }
    return m_messageText.value_or(QString());
}

}  // namespace corvan
