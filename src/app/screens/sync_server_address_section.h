#pragma once

#include "state/server_address_controller.h"

#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace corvan {

class AppLocalizations;
class AuthController;

// The sync server at the top of the Account card. Signed out: "Sync server", its address in a field and
// "Check and save", which asks the address for GET /v1/info and makes it the server in use when a sync
// service answers there; under it what the check found (saved, or what to check), and for a certificate
// that no authority vouches for, its SHA-256 fingerprint with "Trust" and "Cancel". Signed in: only the
// address in use, since the server changes only while nobody is signed in.
//
// Holds the field and the last outcome only; the check and the save are the server setting's.
class SyncServerAddressSection final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        ServerAddressController& server;
        AuthController& auth;
    };

    SyncServerAddressSection(Dependencies dependencies, QWidget* parent = nullptr);

    void refresh();

    // "Check and save" (and Enter in the field): checks the field's address.
    void _checkAndSave();
    // "Trust": the certificate of the last check is accepted, the address checked again with it.
    void _trust();
    // "Cancel" of the certificate question: nothing is trusted or saved.
    void _cancelTrust();
    // What the line under the field says now (empty when nothing).
    QString _resolveMessage() const;
    // A check is running.
    bool isBusy() const { return m_busy; }

private:
    void _start(QString text, std::optional<QByteArray> trustedSha256);
    void _showState(const ServerAddressState& state);

    Dependencies m_deps;
    bool m_busy = false;
    // The outcome shown, kept as it came, so a language switch words it again.
    std::optional<ServerCheck> m_outcome;

    QWidget* m_editor = nullptr;
    QLabel* m_caption = nullptr;
    QLineEdit* m_field = nullptr;
    QPushButton* m_saveButton = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_error = nullptr;
    QWidget* m_question = nullptr;
    QLabel* m_questionText = nullptr;
    QLabel* m_fingerprintCaption = nullptr;
    QLabel* m_fingerprint = nullptr;
    QPushButton* m_trustButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_inUse = nullptr;
};

// The message a failed call to the service gives the user when it concerns the connection: the address
// and what to check ("not reachable: is the service running?", "certificate not trusted"); nothing for
// any other failure, whose own text says what happened.
std::optional<QString> connectionProblemText(
    const std::exception& failure, const QUrl& server, const AppLocalizations& l10n);

}  // namespace corvan
