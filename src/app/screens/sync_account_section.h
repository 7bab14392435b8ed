#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace corvan {

class AuthController;
class E2eeController;
class ServerAddressController;
class SyncController;
class SyncServerAddressSection;
class UrlOpener;
class VaultsController;

// The messages the account form shows in grey under itself, as catalogue keys: shown in the current
// language, so a language switch retranslates a message already shown.
enum class LocalMessageKey {
    authCodeRequested,
    authLoggedIn,
    authLoggedOut,
    commonCouldNotOpenBrowser,
    syncPasswordSaved,
    syncFailedToSetPassword,
    syncPasswordsDoNotMatch,
};

// The content of the settings screen's Account card. Signed out: the sync server (address, check and save),
// then the sign-in form, the e-mail address and under it either the e-mail step (consent, "Send code"
// with its resend countdown) or the code step (code, Verify, Cancel).
// Signed in: the sync server in use, the account, Logout, the encryption status and the master password
// (typed twice, with the warning that it cannot be recovered, when it is the account's first). Under both,
// the message line and the account session's own error. A failure to reach the service names the
// server's address and what to check.
//
// Holds nothing but the fields and a few flags; every operation goes to a state holder. Work that
// outlives the section (it closes while a request runs) never touches it afterwards.
class SyncAccountSection final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        AuthController& auth;
        VaultsController& vaults;
        E2eeController& e2ee;
        SyncController& sync;
        ServerAddressController& server;
        UrlOpener* urlOpener;  // none on a platform without a browser: the links then report failure
        // The web site's home page as it is now (it follows the sync server).
        std::function<QUrl()> webBaseUrl;
    };

    static constexpr int otpCodeLength = 6;

    SyncAccountSection(Dependencies dependencies, QWidget* parent = nullptr);
    ~SyncAccountSection() override;

    // Reads the holders and the flags again and shows them.
    void refresh();

    // Whether the code step replaces the e-mail step.
    bool _showOtpField() const;
    // The e-mail in use: the field's text trimmed and lower-cased.
    QString _email() const;
    static bool _isEmailValid(const QString& email);
    // "invalid email" for a non-empty e-mail that is not valid, nothing otherwise.
    std::optional<QString> _emailErrorText() const;
    // 60 → "01:00", 5 → "00:05".
    static QString _formatSeconds(int seconds);
    int cooldownSeconds() const { return m_cooldownSeconds; }
    bool isBusy() const { return m_busy; }
    // The message line as shown now (empty when there is none).
    QString _resolveMessage() const;
    // The master password is to be typed twice: nothing is sealed under any password on the service yet
    // (or that could not be found out). Nothing while it is being found out.
    std::optional<bool> isFirstMasterPassword() const { return m_firstPassword; }
    SyncServerAddressSection* serverSection() const { return m_server; }

    void _requestCode();
    void _verifyCode();
    void _cancelCodeVerification();
    void _logout();
    void _setPassword();
    void _openTerms();
    void _openPrivacy();

private:
    // sync_account_layout.cpp: the widgets, and `refresh`.
    void _buildEmailStep();
    void _buildCodeStep();
    void _buildSignedIn();

    void _handleEmailChanged();
    void _updateOtpCooldown();
    void _startOtpTimerIfNeeded();
    void _openLegalLink(const QString& path);
    void _setMessageKey(LocalMessageKey key);
    void _setMessageText(std::optional<QString> text);
    void _setBusy(bool busy);
    // A failed call's message: the connection's problem when it is one, else the failure's own text.
    QString _failureText(const std::exception_ptr& failure) const;
    // Finds out, once per account and list of server storages, whether the master password would be the
    // account's first.
    void _updateFirstPasswordCheck();

    Dependencies m_deps;

    bool m_codeRequested = false;
    bool m_busy = false;
    // A master password is being checked (Argon2id takes a moment): "Set password" waits for it.
    bool m_settingPassword = false;
    int m_cooldownSeconds = 0;
    QTimer* m_countdown = nullptr;
    std::optional<LocalMessageKey> m_messageKey;
    std::optional<QString> m_messageText;
    std::optional<bool> m_firstPassword;
    QString m_firstPasswordFor;  // the account and server storages it was found out for

    SyncServerAddressSection* m_server = nullptr;
    QWidget* m_emailBlock = nullptr;
    QLabel* m_emailCaption = nullptr;
    QLineEdit* m_emailField = nullptr;
    QLabel* m_emailError = nullptr;
    QWidget* m_emailStep = nullptr;
    QCheckBox* m_consentBox = nullptr;
    QLabel* m_consentText = nullptr;
    QPushButton* m_sendCodeButton = nullptr;
    QLabel* m_emailResendLabel = nullptr;

    QWidget* m_codeStep = nullptr;
    QLabel* m_codeCaption = nullptr;
    QLineEdit* m_codeField = nullptr;
    QPushButton* m_verifyButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_codeResendLabel = nullptr;

    QWidget* m_signedIn = nullptr;
    QLabel* m_accountLabel = nullptr;
    QPushButton* m_logoutButton = nullptr;
    QLabel* m_encryptionLabel = nullptr;
    QLabel* m_encryptionError = nullptr;
    QPushButton* m_forgetPasswordButton = nullptr;
    QWidget* m_passwordRow = nullptr;
    QLabel* m_passwordCaption = nullptr;
    QLineEdit* m_passwordField = nullptr;
    QLabel* m_passwordRepeatCaption = nullptr;
    QLineEdit* m_passwordRepeatField = nullptr;
    QLabel* m_notRecoverableLabel = nullptr;
    QPushButton* m_setPasswordButton = nullptr;

    QLabel* m_messageLabel = nullptr;
    QLabel* m_authErrorLabel = nullptr;
};

}  // namespace corvan
