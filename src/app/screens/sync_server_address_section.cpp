/*
 * Lets the user check and save the address of the sync server, and settles whether a certificate
 * the server presented is to be trusted. The Save button, Return in the field and the Trust button
 * all lead to _start, which hands the address to the server controller and keeps the answer in
 * m_outcome. refresh then derives the whole display from m_outcome, m_busy and the states of the
 * two controllers, so a handler changes a flag first and calls refresh after it. The sign-in form
 * shares connectionProblemText to word its own connection failures.
 */
#include "screens/sync_server_address_section.h"

#include "l10n/app_localizations.h"
#include "services/certificate_pin.h"
#include "services/sync_api_client.h"
#include "state/auth_controller.h"
#include "widgets/section_card.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Caps the field on a wide window; the stretch at the end of the row takes up the rest.
constexpr int fieldMaxWidth = 420;

QString shown(const QUrl& url)
{
    return url.toString(QUrl::PrettyDecoded);
}

// The fingerprint in two lines of sixteen pairs, easier to compare with the service's line by eye.
QString fingerprintLines(const QByteArray& sha256)
{
    // With text of the form "AA:BB:…", sixteen pairs take 16 * 3 - 1 = 47 characters. The first
    // line is characters 0 to 46, the separator at 47 gives way to the line break, and the second
    // line starts at 48. Text of 47 characters or fewer stays on one line.
    const QString text = network::fingerprintText(sha256);
    const qsizetype half = 16 * 3 - 1;
    return text.size() > half ? text.left(half) + u'\n' + text.mid(half + 1) : text;
}

// Trust can be offered only when there is a fingerprint to pin. A certificate problem without one
// is shown by refresh as a plain error instead.
bool isQuestion(const ServerCheck& check)
{
    return (check.kind == ServerCheck::Kind::certificateUntrusted
               || check.kind == ServerCheck::Kind::certificateChanged)
        && !check.presentedSha256.isEmpty();
}

}  // namespace

// Returns nothing for a failure that is not about the connection; the account form then falls back
// to the exception's own text.
std::optional<QString> connectionProblemText(
    const std::exception& failure, const QUrl& server, const AppLocalizations& l10n)
{
    const auto* error = dynamic_cast<const SyncApiException*>(&failure);
    if (error == nullptr) {
        return std::nullopt;
    }
    // The certificate codes are tested before the transport check, so they get their own wording
    // even if such a failure also counts as a transport failure.
    if (error->code() == SyncApiClient::certificateUntrustedCode) {
        return l10n.syncCertificateNotTrusted(shown(server));
    }
    if (error->code() == SyncApiClient::certificateChangedCode) {
        return l10n.syncServerCertificateChanged(shown(server));
    }
    if (error->isTransportFailure()) {
        return l10n.syncServerUnreachable(shown(server)) + u" ("_s + error->message() + u')';
    }
    return std::nullopt;
}

// The labels and buttons start with empty texts because refresh fills them in. The signals are
// connected after the widgets exist, since their handlers use nearly all of them. The controllers
// are held by reference and must outlive the section.
SyncServerAddressSection::SyncServerAddressSection(Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      m_deps(dependencies)
{
    setObjectName(u"syncServerSection"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(8);

    m_editor = new QWidget(this);
    m_editor->setObjectName(u"syncServerEditor"_s);
    auto* editor = new QVBoxLayout(m_editor);
    editor->setContentsMargins(0, 0, 0, 0);
    editor->setSpacing(8);
    m_caption = mutedLabel(QString(), m_editor);
    editor->addWidget(m_caption);
    auto* line = new QHBoxLayout();
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    m_field = new QLineEdit(m_editor);
    m_field->setObjectName(u"syncServerField"_s);
    m_field->setMinimumHeight(38);
    m_field->setMaximumWidth(fieldMaxWidth);
    m_field->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    m_caption->setBuddy(m_field);
    connect(m_field, &QLineEdit::returnPressed, this, &SyncServerAddressSection::_checkAndSave);
    line->addWidget(m_field, 1);
    m_saveButton = sectionButton(u"syncServerSaveButton"_s, QString(), m_editor);
    connect(m_saveButton, &QPushButton::clicked, this, &SyncServerAddressSection::_checkAndSave);
    line->addWidget(m_saveButton);
    line->addStretch(1);
    editor->addLayout(line);

    m_message = mutedLabel(QString(), m_editor);
    m_message->setObjectName(u"syncServerMessage"_s);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    editor->addWidget(m_message);
    m_error = errorLabel(m_editor);
    m_error->setObjectName(u"syncServerError"_s);
    editor->addWidget(m_error);

    // The certificate question: what to compare, the fingerprint, Trust or Cancel.
    m_question = new QWidget(m_editor);
    m_question->setObjectName(u"certificateQuestion"_s);
    m_question->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the border and background on the panel itself; without it the rules
    // would also apply to the labels and buttons inside.
    m_question->setStyleSheet(
        u"#certificateQuestion { background: rgba(244, 201, 93, 0.08); border: 1px solid #F4C95D; "
        u"border-radius: 10px; }"_s);
    auto* question = new QVBoxLayout(m_question);
    question->setContentsMargins(12, 10, 12, 12);
    question->setSpacing(8);
    m_questionText = new QLabel(m_question);
    m_questionText->setObjectName(u"certificateQuestionText"_s);
    // The text contains the server's address, so it is shown literally and never read as rich
    // text.
    m_questionText->setTextFormat(Qt::PlainText);
    m_questionText->setWordWrap(true);
    m_questionText->setStyleSheet(u"color: #F4C95D;"_s);
    question->addWidget(m_questionText);
    m_fingerprintCaption = mutedLabel(QString(), m_question);
    question->addWidget(m_fingerprintCaption);
    m_fingerprint = new QLabel(m_question);
    m_fingerprint->setObjectName(u"certificateFingerprint"_s);
    m_fingerprint->setTextFormat(Qt::PlainText);
    m_fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A fixed-width font lines up the pairs of the two rows; its size is taken from the label to
    // match the text around it.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(m_fingerprint->font().pointSizeF());
    m_fingerprint->setFont(fixed);
    question->addWidget(m_fingerprint);
    auto* answers = new QHBoxLayout();
    answers->setContentsMargins(0, 0, 0, 0);
    answers->setSpacing(10);
    m_trustButton = sectionButton(u"trustCertificateButton"_s, u"filled"_s, m_question);
    connect(m_trustButton, &QPushButton::clicked, this, &SyncServerAddressSection::_trust);
    answers->addWidget(m_trustButton);
    m_cancelButton = sectionButton(u"cancelTrustButton"_s, QString(), m_question);
    connect(m_cancelButton, &QPushButton::clicked, this, &SyncServerAddressSection::_cancelTrust);
    answers->addWidget(m_cancelButton);
    answers->addStretch(1);
    question->addLayout(answers);
    editor->addWidget(m_question);
    layout->addWidget(m_editor);

    // The sign-in form below goes to this server.
    auto* divider = new QFrame(m_editor);
    // A child of the editor, so it disappears together with the form on signing in.
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(u"color: #2A3444;"_s);
    editor->addSpacing(4);
    editor->addWidget(divider);

    m_inUse = mutedLabel(QString(), this);
    m_inUse->setObjectName(u"syncServerInUse"_s);
    m_inUse->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_inUse);

    m_field->setText(shown(m_deps.server.state().url));
    connect(&m_deps.server, &ServerAddressController::stateChanged, this,
        [this](const ServerAddressState&, const ServerAddressState& next) { _showState(next); });
    connect(&m_deps.auth, &AuthController::stateChanged, this, &SyncServerAddressSection::refresh);
    refresh();
}

// Replaces whatever is in the field with the address now in use. refresh leaves the field's text
// alone, so a sign-in change or a finished check does not by itself wipe what was typed.
void SyncServerAddressSection::_showState(const ServerAddressState& state)
{
    m_field->setText(shown(state.url));
    refresh();
}

void SyncServerAddressSection::_checkAndSave()
{
    _start(m_field->text(), std::nullopt);
}

void SyncServerAddressSection::_trust()
{
    if (!m_outcome || !isQuestion(*m_outcome)) {
        return;
    }
    // Repeats the check with the address the fingerprint came from, not with the field's text,
    // which may have been edited since. Thus the consent applies to the server the question was
    // about.
    _start(shown(m_outcome->url), m_outcome->presentedSha256);
}

void SyncServerAddressSection::_cancelTrust()
{
    m_outcome.reset();
    refresh();
}

// Runs one check at a time. Both arguments are taken by value, because _trust passes data from
// m_outcome, which is reset here before they are used.
void SyncServerAddressSection::_start(QString text, std::optional<QByteArray> trustedSha256)
{
    if (m_busy) {
        return;
    }
    m_busy = true;
    m_outcome.reset();
    refresh();
    // With this section as the context, the callback does not run once the section is gone.
    QCoro::connect(m_deps.server.checkAndSave(std::move(text), std::move(trustedSha256)), this,
        [this](const ServerCheck& check) {
            m_busy = false;
            // A busy answer says nothing about the address, so m_outcome stays empty and no
            // message appears.
            if (check.kind != ServerCheck::Kind::busy) {
                m_outcome = check;
            }
            refresh();
        });
}

QString SyncServerAddressSection::_resolveMessage() const
{
    if (!m_outcome) {
        return {};
    }
    const AppLocalizations& l10n = AppLocalizations::of(this);
    const QString address = shown(m_outcome->url);
    // Appends the detail in brackets, as in "text (detail)", or leaves the text as it is when
    // there is none.
    const auto withDetail = [&](const QString& text) {
        return m_outcome->detail.isEmpty() ? text : text + u" ("_s + m_outcome->detail + u')';
    };
    switch (m_outcome->kind) {
    case ServerCheck::Kind::saved:
        return m_outcome->latestVersion
            ? l10n.syncServerSaved(address) + u' ' + l10n.syncServerLatestVersion(*m_outcome->latestVersion)
            : l10n.syncServerSaved(address);
    case ServerCheck::Kind::invalidAddress:
        return l10n.syncServerInvalidAddress();
    case ServerCheck::Kind::plainHttpElsewhere:
        return l10n.syncServerPlainHttpRefused();
    case ServerCheck::Kind::unreachable:
        return withDetail(l10n.syncServerUnreachable(address));
    case ServerCheck::Kind::notSyncService:
        return withDetail(l10n.syncServerNotSyncService(address));
    case ServerCheck::Kind::certificateUntrusted:
        return l10n.syncServerCertificateUntrusted(address);
    case ServerCheck::Kind::certificateChanged:
        return l10n.syncServerCertificateChanged(address);
    case ServerCheck::Kind::signedIn:
        return l10n.syncServerSignOutToChange();
    case ServerCheck::Kind::busy:
        // _start does not store this kind; the case is listed so that the switch covers it without
        // a default.
        break;
    }
    return {};
}

void SyncServerAddressSection::refresh()
{
    const AppLocalizations& l10n = AppLocalizations::of(this);
    // Any status other than loggedOut shows the address in use in place of the form.
    const bool signedOut = m_deps.auth.state().status == AuthStatus::loggedOut;
    m_editor->setVisible(signedOut);
    m_inUse->setVisible(!signedOut);
    m_inUse->setText(l10n.syncServerLabel(shown(m_deps.server.state().url)));

    m_caption->setText(l10n.syncServerTitle());
    m_field->setEnabled(!m_busy);
    m_saveButton->setText(m_busy ? l10n.syncServerChecking() : l10n.syncServerSave());
    m_saveButton->setEnabled(!m_busy);

    // The message goes to one of three places: the grey line when saved, the panel when there is a
    // question, the error line otherwise. For example, certificateChanged with a fingerprint opens
    // the panel, while without one the same text lands in the error line. During a check m_outcome
    // is empty, so all three are hidden.
    const QString message = _resolveMessage();
    const bool question = m_outcome && isQuestion(*m_outcome);
    const bool good = m_outcome && m_outcome->kind == ServerCheck::Kind::saved;
    m_message->setText(good ? message : QString());
    m_message->setVisible(good);
    m_error->setText(!good && !question ? message : QString());
    m_error->setVisible(!good && !question && !message.isEmpty());
    m_question->setVisible(question);
    // m_outcome is known to hold a value here, as question requires it.
    if (question) {
        m_questionText->setText(message);
        m_fingerprintCaption->setText(l10n.syncServerFingerprint());
        m_fingerprint->setText(fingerprintLines(m_outcome->presentedSha256));
    }
    m_trustButton->setText(l10n.syncServerTrust());
    m_cancelButton->setText(l10n.commonCancel());
}

}  // namespace corvan
