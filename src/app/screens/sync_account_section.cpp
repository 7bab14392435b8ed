#include "screens/sync_account_section.h"

#include "core/async.h"
#include "l10n/app_localizations.h"
#include "platform/url_opener.h"
#include "screens/sync_server_address_section.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/server_address_controller.h"
#include "state/sync_controller.h"
#include "state/vaults_controller.h"
#include "widgets/section_card.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// How a task ended: what it threw, or nothing when it ended normally. (A task cannot give an
// exception_ptr itself: its promise keeps one of its own beside the value.)
struct Ending {
    std::exception_ptr failure;
};

QCoro::Task<Ending> failureOf(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Ending {std::current_exception()};
    }
    co_return Ending {};
}

// Whether the account holds nothing sealed under any master password yet: then the password typed now
// becomes its first. When that cannot be found out, it counts as the first (typed twice, to be safe).
QCoro::Task<bool> holdsNothingSealed(SyncController* sync)
{
    try {
        const QList<VaultSealedSamples> found = co_await sync->_sealedSamplesOfAccount();
        for (const VaultSealedSamples& vault : found) {
            if (!vault.samples.isEmpty()) {
                co_return false;
            }
        }
    } catch (const std::exception&) {
        co_return true;
    }
    co_return true;
}

// Signs in, then loads the new session's server storages and encryption context. When the section
// closed meanwhile, the loads are left to the holders' own follow-up of the sign-in.
QCoro::Task<> signInSteps(QPointer<QWidget> section, AuthController* auth, VaultsController* vaults,
    E2eeController* e2ee, QString code, QString email)
{
    // The code and the address are taken by value, since the coroutine outlives the locals of
    // _verifyCode. A throw from any step ends the sequence and reaches failureOf.
    co_await auth->verifyOtp(code, email);
    // The section may be destroyed during any wait, so the pointer is tested again after each one
    // that another load follows.
    if (!section) {
        co_return;
    }
    co_await vaults->refresh();
    if (!section) {
        co_return;
    }
    co_await e2ee->refreshContext(true);
}

// The server-storage list, then the encryption context (fetched only when it is not held yet).
QCoro::Task<> refreshListAndContext(VaultsController* vaults, E2eeController* e2ee)
{
    co_await vaults->refresh();
    co_await e2ee->refreshContext(false);
}

// True when the password unlocked; a failure is shown by the encryption session's own state.
QCoro::Task<bool> unlockQuietly(E2eeController* e2ee, QString password)
{
    try {
        // The task has to be awaited inside the try block; returned unawaited, its exception would
        // miss the catch.
        co_return co_await e2ee->unlockWithPassword(password);
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

SyncAccountSection::SyncAccountSection(Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      m_deps(std::move(dependencies))
{
    setObjectName(u"accountSectionContent"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_server = new SyncServerAddressSection({m_deps.server, m_deps.auth}, this);
    layout->addWidget(m_server);
    _buildEmailStep();
    _buildCodeStep();
    _buildSignedIn();
    m_messageLabel = mutedLabel(QString(), this);
    m_messageLabel->setObjectName(u"messageLabel"_s);
    m_messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_authErrorLabel = errorLabel(this);
    m_authErrorLabel->setObjectName(u"authErrorLabel"_s);
    for (QWidget* part : {m_emailBlock, m_emailStep, m_codeStep, m_signedIn,
             static_cast<QWidget*>(m_messageLabel), static_cast<QWidget*>(m_authErrorLabel)}) {
        layout->addWidget(part);
    }

    // Opening: the pending code's e-mail, else the account's, and the code step again when that code
    // is still pending.
    const AuthState& auth = m_deps.auth.state();
    const QString initial = auth.otpEmail.value_or(auth.email.value_or(QString())).trimmed();
    if (!initial.isEmpty()) {
        m_emailField->setText(initial);
    }
    m_codeRequested = m_deps.auth.hasPendingOtpForEmail(_email());
    connect(m_emailField, &QLineEdit::textChanged, this, &SyncAccountSection::_handleEmailChanged);
    connect(&m_deps.auth, &AuthController::stateChanged, this, [this] {
        if (!m_deps.auth.state().isLoggedIn()) {
            m_firstPassword.reset();
            m_firstPasswordFor.clear();
        }
        _updateFirstPasswordCheck();
        refresh();
    });
    connect(
        &m_deps.e2ee, &E2eeController::stateChanged, this, [this](const E2eeState&, const E2eeState& next) {
            // "Password saved" says what is true only while the password is in use.
            if (m_messageKey == LocalMessageKey::syncPasswordSaved && next.status != E2eeStatus::unlocked) {
                _setMessageText(std::nullopt);
            }
            _updateFirstPasswordCheck();
            refresh();
        });
    connect(&m_deps.vaults, &VaultsController::stateChanged, this,
        &SyncAccountSection::_updateFirstPasswordCheck);
    _updateOtpCooldown();
    refresh();

    // The list and the encryption context as they stand now, once the screen is up.
    VaultsController* vaults = &m_deps.vaults;
    E2eeController* e2ee = &m_deps.e2ee;
    QTimer::singleShot(0, this,
        [vaults, e2ee] { runDetached(refreshListAndContext(vaults, e2ee), u"Settings refresh failed: "_s); });
}

SyncAccountSection::~SyncAccountSection() = default;

bool SyncAccountSection::_showOtpField() const
{
    const QString email = _email();
    // Needs both the section's flag and the holder's pending code. Cancel clears only the flag,
    // which is enough to leave the step.
    return !m_deps.auth.state().isLoggedIn() && m_codeRequested && !email.isEmpty()
        && m_deps.auth.hasPendingOtpForEmail(email);
}

QString SyncAccountSection::_email() const
{
    // Lookups of pending codes and cooldowns all use this normalized form, so they compare like
    // with like.
    return AuthController::normalizeEmail(m_emailField->text());
}

bool SyncAccountSection::_isEmailValid(const QString& email)
{
    // White space as any Unicode space, so an address with a no-break space inside is refused too.
    static const QRegularExpression emailPattern(
        uR"(^[^\s@]+@[^\s@]+\.[^\s@]+$)"_s, QRegularExpression::UseUnicodePropertiesOption);
    return !email.isEmpty() && emailPattern.match(email).hasMatch();
}

std::optional<QString> SyncAccountSection::_emailErrorText() const
{
    const QString email = _email();
    // An empty field is not an error, so a fresh form does not open with a complaint.
    if (email.isEmpty() || _isEmailValid(email)) {
        return std::nullopt;
    }
    return AppLocalizations::of(this).commonInvalidEmail();
}

QString SyncAccountSection::_formatSeconds(int seconds)
{
    // Minutes are not folded into hours: 75 gives "01:15" and 3600 gives "60:00". A negative value
    // gives "00:00".
    const int clamped = qMax(0, seconds);
    return u"%1:%2"_s.arg(clamped / 60, 2, 10, QLatin1Char('0')).arg(clamped % 60, 2, 10, QLatin1Char('0'));
}

// Each of the two setters clears the other's value, so an old message never hides a new one.
// Neither redraws; the caller follows with refresh or _setBusy.
void SyncAccountSection::_setMessageKey(LocalMessageKey key)
{
    m_messageKey = key;
    m_messageText.reset();
}

void SyncAccountSection::_setMessageText(std::optional<QString> text)
{
    m_messageText = std::move(text);
    m_messageKey.reset();
}

void SyncAccountSection::_setBusy(bool busy)
{
    m_busy = busy;
    refresh();
}

void SyncAccountSection::_handleEmailChanged()
{
    // The flag is only ever cleared here. Typing the first address again does not bring the code
    // step back.
    if (!m_deps.auth.hasPendingOtpForEmail(_email())) {
        m_codeRequested = false;
    }
    _updateOtpCooldown();
    refresh();
}

void SyncAccountSection::_updateOtpCooldown()
{
    // The remaining time is asked for anew at each tick and each edit instead of being counted
    // down here, so it belongs to the address in the field and does not drift with the timer.
    const int seconds = m_deps.auth.otpCooldownRemainingSeconds(_email());
    if (seconds != m_cooldownSeconds) {
        m_cooldownSeconds = seconds;
        refresh();
    }
    _startOtpTimerIfNeeded();
}

void SyncAccountSection::_startOtpTimerIfNeeded()
{
    if (m_cooldownSeconds < 1) {
        delete m_countdown;
        m_countdown = nullptr;
        return;
    }
    // A running timer is kept, so editing the address does not put off the next tick.
    if (m_countdown == nullptr) {
        // A child of the section: it stops with it.
        m_countdown = new QTimer(this);
        m_countdown->setInterval(1000);
        connect(m_countdown, &QTimer::timeout, this, &SyncAccountSection::_updateOtpCooldown);
        m_countdown->start();
    }
}

void SyncAccountSection::_requestCode()
{
    const QString email = _email();
    if (m_busy || !_isEmailValid(email) || !m_consentBox->isChecked()) {
        return;
    }
    _setMessageText(std::nullopt);
    _setBusy(true);
    QCoro::connect(failureOf(m_deps.auth.requestOtp(email)), this, [this](const Ending& ending) {
        if (ending.failure) {
            _setMessageText(_failureText(ending.failure));
        } else {
            m_codeField->clear();
            m_codeRequested = true;
            _setMessageKey(LocalMessageKey::authCodeRequested);
        }
        _setBusy(false);
    });
}

void SyncAccountSection::_verifyCode()
{
    const QString email = _email();
    const QString code = m_codeField->text().trimmed();
    if (m_busy || !_isEmailValid(email) || code.size() != otpCodeLength) {
        return;
    }
    _setMessageText(std::nullopt);
    _setBusy(true);
    QCoro::connect(failureOf(signInSteps(
                       QPointer<QWidget>(this), &m_deps.auth, &m_deps.vaults, &m_deps.e2ee, code, email)),
        this, [this](const Ending& ending) {
            if (ending.failure) {
                _setMessageText(_failureText(ending.failure));
            } else {
                _setMessageKey(LocalMessageKey::authLoggedIn);
            }
            _setBusy(false);
        });
}

void SyncAccountSection::_cancelCodeVerification()
{
    // Only the section forgets the request; the holder is not told, so its pending code can still
    // be there when the section is opened again.
    m_codeRequested = false;
    m_codeField->clear();
    _setMessageText(std::nullopt);
    _updateOtpCooldown();
    refresh();
}

void SyncAccountSection::_logout()
{
    if (m_busy) {
        return;
    }
    _setMessageText(std::nullopt);
    _setBusy(true);
    QCoro::connect(m_deps.auth.logout(), this, [this] {
        m_codeField->clear();
        m_codeRequested = false;
        _updateOtpCooldown();
        QCoro::connect(failureOf(m_deps.vaults.refresh()), this, [this](const Ending&) {
            _setMessageKey(LocalMessageKey::authLoggedOut);
            _setBusy(false);
        });
    });
}

void SyncAccountSection::_setPassword()
{
    if (m_settingPassword) {
        return;
    }
    // The account's first password is typed twice: a slip of the finger would be for ever.
    if (m_firstPassword.value_or(false) && m_passwordField->text() != m_passwordRepeatField->text()) {
        _setMessageKey(LocalMessageKey::syncPasswordsDoNotMatch);
        refresh();
        return;
    }
    m_settingPassword = true;
    refresh();
    QCoro::connect(unlockQuietly(&m_deps.e2ee, m_passwordField->text()), this, [this](bool unlocked) {
        m_settingPassword = false;
        if (unlocked) {
            m_passwordField->clear();
            m_passwordRepeatField->clear();
            _setMessageKey(LocalMessageKey::syncPasswordSaved);
            runDetached(m_deps.sync.syncSelectedStorage(true), u"Sync failed: "_s);
        } else {
            _setMessageKey(LocalMessageKey::syncFailedToSetPassword);
        }
        refresh();
    });
}

void SyncAccountSection::_openTerms()
{
    _openLegalLink(u"consent.html"_s);
}

void SyncAccountSection::_openPrivacy()
{
    _openLegalLink(u"privacy.html"_s);
}

void SyncAccountSection::_openLegalLink(const QString& page)
{
    // The page sits beside the web site's home page, under whatever path prefix the site has.
    QUrl url = m_deps.webBaseUrl();
    QString path = url.path();
    if (!path.endsWith(u'/')) {
        path += u'/';
    }
    url.setPath(path + page);
    url.setQuery(QString());
    url.setFragment(QString());
    const bool opened = m_deps.urlOpener != nullptr && m_deps.urlOpener->openUrl(url);
    if (!opened) {
        _setMessageKey(LocalMessageKey::commonCouldNotOpenBrowser);
        refresh();
    }
}

QString SyncAccountSection::_failureText(const std::exception_ptr& failure) const
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return connectionProblemText(error, m_deps.server.state().url, AppLocalizations::of(this))
            .value_or(QString::fromUtf8(error.what()));
    } catch (...) {
        return u"unknown failure"_s;
    }
}

void SyncAccountSection::_updateFirstPasswordCheck()
{
    const AuthState& auth = m_deps.auth.state();
    const E2eeState& e2ee = m_deps.e2ee.state();
    const VaultsState& vaults = m_deps.vaults.state();
    const bool typing = auth.isLoggedIn() && e2ee.status != E2eeStatus::unlocked && !e2ee.hasStoredPassword;
    if (!typing) {
        return;
    }
    if (!vaults.hasLoaded || vaults.isLoading || vaults.errorMessage) {
        return;
    }
    QString subject = auth.email.value_or(QString());
    for (const VaultInfo& vault : vaults.vaults) {
        subject += u'/' + vault.id;
    }
    if (subject == m_firstPasswordFor) {
        return;
    }
    m_firstPasswordFor = subject;
    if (vaults.vaults.isEmpty()) {
        m_firstPassword = true;
        refresh();
        return;
    }
    m_firstPassword.reset();
    refresh();
    QCoro::connect(holdsNothingSealed(&m_deps.sync), this, [this, subject](bool first) {
        if (subject == m_firstPasswordFor) {
            m_firstPassword = first;
            refresh();
        }
    });
}

}  // namespace corvan
