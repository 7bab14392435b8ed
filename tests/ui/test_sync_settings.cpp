// The Account & Sync screen on the offscreen platform, against the project's sync service on loopback
// (fixed one-time code) and the real key store: the whole sign-in, encryption and linkage flow by
// keyboard and mouse, the rules of the form, the countdown, the status lines and the automatic unlink,
// and the sync server setting (another service, one that is not there or is not a sync service, a
// certificate no authority vouches for, trusted and then replaced).
#include "fake_platform.h"
#include "scripted_http_server.h"
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"

#include "app.h"
#include "composition_root.h"
#include "config/build_config.h"
#include "l10n/app_localizations.h"
#include "qtkeychain_secure_key_store.h"
#include "routes.h"
#include "screens/sync_account_section.h"
#include "screens/sync_server_address_section.h"
#include "screens/sync_server_storage_section.h"
#include "screens/sync_settings_screen.h"
#include "services/storage_service.h"
#include "services/sync_api_client.h"
#include "services/vault_repository.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/locale_controller.h"
#include "state/server_address_controller.h"
#include "state/storage_controller.h"
#include "state/vaults_controller.h"
#include "widgets/section_card.h"
#include "widgets/title_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QToolButton>
#include <QUuid>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

// Upper bound for waits that depend on the service. The waits return as soon as their condition
// holds, so a generous value costs time only when a test fails.
constexpr int networkTimeoutMs = 15000;

// Takes 12 hex digits of a fresh UUID, giving an address of the form screen-xxxxxxxxxxxx. The
// service process is shared by all tests, so a reused address would bring along the account,
// server storages and code cool-down of an earlier test. The result is already lower case, which
// wholeFlow() relies on when it types the address in capitals and expects this exact string back.
QString uniqueEmail()
{
    return u"screen-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@example.org"_s;
}

quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        qFatal("cannot find a free port");
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The fingerprint the service printed for the certificate it serves with (its last start's).
QString printedFingerprint(const test::SyncServiceProcess& service)
{
    static const QRegularExpression line(u"SHA-256 fingerprint ([0-9A-F:]{95})"_s);
    QString last;
    for (auto match = line.globalMatch(service.log()); match.hasNext();) {
        last = match.next().captured(1);
    }
    return last;
}

}  // namespace

class TestSyncSettings : public QObject {
    Q_OBJECT

private:
    // Started once in initTestCase() and kept for the life of the test object. Fixtures take its
    // base URL, so it must be running before the first of them is built.
    test::SyncServiceProcess m_service;

    // The whole program with a selected (empty) music folder, the settings pushed over home. The account
    // session's clock reads `fixedNow` while it is set, else the wall clock.
    struct Fixture {
        // The clock lambda reads this field through the captured this pointer at every call, so a
        // test moves time by plain assignment. It also ties the program to this Fixture object,
        // which must stay where it was built.
        std::optional<QDateTime> fixedNow;
        test::TestDirs dirs;
        test::FakeTagReader tags;
        test::RecordingUrlOpener opener;
        // The real key store outlives the test process, so the random UUID in the name keeps the
        // entries of this fixture apart from those of other runs and of an installed program. The
        // destructor removes them.
        QtKeychainSecureKeyStore keyStore {
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s};
        // The application is built on a reference to the root, so the root is declared first and
        // has to go last. The destructor keeps to the same order explicitly.
        std::unique_ptr<CompositionRoot> root;
        std::unique_ptr<CorvanApp> app;
        QString folder;

        // With `sitePages`, the consent and privacy pages are the sync server's own (as in a build that
        // names no web site); else they lie under a fixed test address.
        explicit Fixture(const QUrl& service, bool sitePages = false)
        {
            PlatformServices platform = test::platformWith(tags);
            platform.secureKeyStore = &keyStore;
            platform.urlOpener = &opener;
            CompositionOverrides overrides;
            overrides.apiBaseUrl = service;
            if (!sitePages) {
                overrides.webBaseUrl = QUrl(u"http://127.0.0.1:9/site"_s);
            }
            overrides.authClock = [this] { return fixedNow.value_or(QDateTime::currentDateTime()); };
            root = std::make_unique<CompositionRoot>(platform, dirs.appSupportDirs(), overrides);
            root->markFirstFramePainted();
            app = std::make_unique<CorvanApp>(*root);
            app->resize(1100, 900);
            app->show();
            test::waitUntilLoaded(storage());
            folder = dirs.makeFolder(u"Music"_s);
            test::waitOrThrow(storage().addStorage(test::storage(u"Music"_s, folder)));
            if (!QTest::qWaitFor([&] { return auth().state().status != AuthStatus::loading; }, 20000)) {
                qFatal("the account session was not restored");
            }
            root->routerProvider().push(routes::sync);
            if (!QTest::qWaitFor([&] { return screen() != nullptr; }, 5000)) {
                qFatal("the settings screen did not open");
            }
        }

        // The window goes before the root it refers to, and the root before the key store entries
        // are removed. Removing the entries earlier would leave a live program that could still
        // write to the store. The key store itself is a member, so it is still there for the last
        // call.
        ~Fixture()
        {
            app.reset();
            root.reset();
            test::removeProgramEntries(keyStore);
        }

        StorageController& storage() { return root->storageControllerProvider(); }
        AuthController& auth() { return root->authControllerProvider(); }
        VaultsController& vaults() { return root->vaultsControllerProvider(); }
        E2eeController& e2ee() { return root->e2eeControllerProvider(); }
        StorageInfo selected() { return *storage().state().selected; }
        ServerAddressController& server() { return root->serverAddressControllerProvider(); }
        SyncServerAddressSection* serverSection() { return screen()->accountSection()->serverSection(); }
        // The "syncServer" member of the settings file (null when there is none).
        Json savedServer()
        {
            const Json settings = test::readJson(dirs.appSupportDirs().current + u"/app_settings.json"_s);
            return settings.is_object() && settings.contains("syncServer") ? settings["syncServer"] : Json();
        }

        // The address typed into the sync server field, "Check and save" clicked: waits for the outcome.
        bool checkServer(const QString& address)
        {
            QLineEdit* field = find<QLineEdit>(u"syncServerField"_s);
            if (field == nullptr) {
                qWarning("the sync server field is not shown");
                return false;
            }
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, address);
            find<QPushButton>(u"syncServerSaveButton"_s)->click();
            return QTest::qWaitFor([&] { return !serverSection()->isBusy(); }, networkTimeoutMs);
        }
        SyncSettingsScreen* screen() { return qobject_cast<SyncSettingsScreen*>(app->currentScreen()); }

        // Returns the first descendant with this name and type that is not hidden within the
        // screen, else null. Visibility matters because widgets of a step that is not showing can
        // stay in the tree: after logout the code field still exists, but find() does not return
        // it. isVisibleTo() looks at the widgets up to the screen, not at whether the window is on
        // display.
        template <class T = QWidget>
        T* find(const QString& name)
        {
            for (T* widget : screen()->findChildren<T*>(name)) {
                if (widget->isVisibleTo(screen())) {
                    return widget;
                }
            }
            return nullptr;
        }
        // Looks for a label first, then for a button. A missing or hidden widget gives a marker
        // text instead of a crash, so a failing comparison prints what went wrong.
        QString text(const QString& name)
        {
            if (auto* label = find<QLabel>(name)) {
                return label->text();
            }
            if (auto* button = find<QAbstractButton>(name)) {
                return button->text();
            }
            return u"<hidden>"_s;
        }
        bool shown(const QString& name) { return find(name) != nullptr; }
        // A hidden or missing widget counts as disabled. A check for "not enabled" therefore also
        // passes when the button is not there; pair it with shown() or text() where the difference
        // matters.
        bool enabled(const QString& name)
        {
            QWidget* widget = find(name);
            return widget != nullptr && widget->isEnabled();
        }

        // The titles come in the order in which the screen returns its visible cards, so comparing
        // the whole list checks order as well as presence.
        QStringList sectionTitles()
        {
            QStringList titles;
            for (SectionCard* card : screen()->visibleSections()) {
                titles.append(card->title());
            }
            return titles;
        }

        // Clears what is there and types key by key, so the screen reacts to each edit as it does
        // for a person. An empty string leaves the field cleared.
        void typeEmail(const QString& email)
        {
            QLineEdit* field = find<QLineEdit>(u"emailField"_s);
            field->setFocus();
            field->clear();
            QTest::keyClicks(field, email);
        }

        // A dialog's field or button, over the whole window.
        template <class T>
        T* dialogPart(const QString& name)
        {
            // Dialogs lie outside the settings screen, so the search starts at the application
            // window. Unlike find() it ignores visibility and returns the first widget of that
            // name, or null.
            return app->findChild<T*>(name);
        }

        // The e-mail typed, consent ticked by keyboard, the code sent with Enter: waits for the code step.
        bool requestCode(const QString& email)
        {
            typeEmail(email);
            auto* consent = find<QCheckBox>(u"consentCheckBox"_s);
            // Space toggles the box, so pressing it on a box that is already ticked would withdraw
            // the consent and block the code.
            if (!consent->isChecked()) {
                consent->setFocus();
                QTest::keyClick(consent, Qt::Key_Space);
            }
            // Enter goes to the e-mail field and not to the button, which checks that the field
            // submits the form by itself.
            QTest::keyClick(find<QLineEdit>(u"emailField"_s), Qt::Key_Return);
            return QTest::qWaitFor([&] { return shown(u"codeField"_s); }, networkTimeoutMs);
        }

        // The code typed into the focused code field and submitted with Enter: waits until signed in.
        bool verify(const QString& code)
        {
            // Takes the widget that has the focus instead of looking up the code field, so the
            // test also proves that the screen moved the keyboard there. The typed text is added
            // to the field's content; a caller that has typed before must clear the field.
            QWidget* field = QApplication::focusWidget();
            if (field == nullptr || field->objectName() != u"codeField"_s) {
                qWarning("the code field does not have the keyboard");
                return false;
            }
            QTest::keyClicks(field, code);
            QTest::keyClick(field, Qt::Key_Return);
            // The logout button alone is not enough: the account section must also have finished
            // its work, so that callers can go on to messages and cards at once.
            return QTest::qWaitFor(
                [&] { return shown(u"logoutButton"_s) && !screen()->accountSection()->isBusy(); },
                networkTimeoutMs);
        }

        // The second step is skipped when the first fails. It leaves the account signed in with no
        // master password set, which is enough to create and link server storages, as
        // vanishedServerStorageIsUnlinkedOnce() shows.
        bool signIn(const QString& email)
        {
            return requestCode(email) && verify(test::SyncServiceProcess::fixedCode);
        }

        // "Create server storage", the name typed into the dialog, Enter.
        void createVault(const QString& name)
        {
            // The button can be disabled while earlier work is running, so the helper waits for
            // it. It returns right after Enter without waiting for the result; the caller has to
            // wait for the new link or the new list size.
            QTRY_VERIFY_WITH_TIMEOUT(enabled(u"createServerStorageButton"_s), networkTimeoutMs);
            find<QPushButton>(u"createServerStorageButton"_s)->click();
            auto* field = dialogPart<QLineEdit>(u"dialogField"_s);
            QVERIFY(field != nullptr);
            // keyClicks() below delivers keys to the field whether or not it has the focus, so the
            // check that the dialog put the keyboard there has to be made separately.
            QCOMPARE(QApplication::focusWidget(), field);
            QTest::keyClicks(field, name);
            QTest::keyClick(field, Qt::Key_Return);
        }

        // Finds the row through its visible name label, whose direct parent is taken as the row.
        // Callers search that parent for the link and delete buttons, so the label must stay a
        // direct child of the row widget. Returns null when no visible label has exactly this
        // text.
        QWidget* vaultRow(const QString& name)
        {
            for (QLabel* label : screen()->findChildren<QLabel*>(u"vaultName"_s)) {
                if (label->isVisibleTo(screen()) && label->text() == name) {
                    return label->parentWidget();
                }
            }
            return nullptr;
        }
        // Lists what the screen shows, which can be less than what the account holds: while the
        // folder is linked, only the linked server storage appears.
        QStringList vaultNames()
        {
            QStringList names;
            for (QLabel* label : screen()->findChildren<QLabel*>(u"vaultName"_s)) {
                if (label->isVisibleTo(screen())) {
                    names.append(label->text());
                }
            }
            return names;
        }

        // The delete icon of a row, then "Delete" in the confirmation.
        void deleteVault(const QString& name)
        {
            QWidget* row = vaultRow(name);
            QVERIFY(row != nullptr);
            // The click opens the confirmation at once, so the dialog is looked up without a wait.
            // The deletion itself runs on after the helper returns.
            row->findChild<QToolButton*>(u"deleteVaultButton"_s)->click();
            auto* confirm = dialogPart<QPushButton>(u"dialogConfirm"_s);
            QVERIFY(confirm != nullptr);
            QCOMPARE(confirm->text(), u"Delete"_s);
            confirm->click();
        }
    };

private Q_SLOTS:
    // Qt Test runs this before the other test functions and skips them all if it fails, so a
    // service that does not start gives one clear failure.
    void initTestCase() { QVERIFY(m_service.start()); }

    // A person signs in by keyboard, sets a master password, creates, links, unlinks and deletes server
    // storages, forgets the password, logs out, switches the language and leaves with Escape.
    void wholeFlow()
    {
        Fixture f(m_service.baseUrl());
        QCOMPARE(f.sectionTitles(), (QStringList {u"Account"_s, u"Language"_s, u"Current folder"_s}));
        QCOMPARE(f.text(u"currentFolderName"_s), u"Music"_s);
        QVERIFY(f.shown(u"emailField"_s));
        QVERIFY(!f.enabled(u"sendCodeButton"_s));

        // Blanks and capitals are accepted: the code goes to the trimmed, lower-cased address.
        const QString email = uniqueEmail();
        QVERIFY(f.requestCode(u"  "_s + email.toUpper() + u" "_s));
        QCOMPARE(f.auth().state().otpEmail, email);
        QCOMPARE(f.text(u"messageLabel"_s), u"Code requested. Check your email."_s);
        QCOMPARE(QApplication::focusWidget(), f.find(u"codeField"_s));
        QCOMPARE(f.text(u"verifyButton"_s), u"Verify"_s);

        // A code of five characters does nothing; the field takes six at most.
        QTest::keyClicks(f.find(u"codeField"_s), u"12345"_s);
        QTest::keyClick(f.find(u"codeField"_s), Qt::Key_Return);
        QVERIFY(!f.screen()->accountSection()->isBusy());
        QTest::keyClicks(f.find(u"codeField"_s), u"67"_s);
        QCOMPARE(f.find<QLineEdit>(u"codeField"_s)->text(), u"123456"_s);
        f.find<QLineEdit>(u"codeField"_s)->clear();
        QVERIFY(f.verify(test::SyncServiceProcess::fixedCode));

        QCOMPARE(f.text(u"messageLabel"_s), u"Logged in"_s);
        QCOMPARE(f.text(u"accountLabel"_s), email);
        QCOMPARE(
            f.sectionTitles(), (QStringList {u"Account"_s, u"Sync"_s, u"Current folder"_s, u"Language"_s}));
        QTRY_COMPARE_WITH_TIMEOUT(f.text(u"encryptionLabel"_s), u"Encryption: Off"_s, networkTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"createAndLinkHint"_s), networkTimeoutMs);
        QCOMPARE(f.text(u"createAndLinkHint"_s),
            u"To sync your music, create a server storage and link it to the current folder."_s);
        QVERIFY(!f.enabled(u"syncNowButton"_s));

        // Nothing is sealed on the service yet: the account's first master password is typed twice and
        // comes with the sentence that it cannot be recovered.
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"masterPasswordRepeatField"_s), networkTimeoutMs);
        QCOMPARE(f.text(u"masterPasswordNotRecoverable"_s),
            u"Nobody can recover this master password, not even the server: keep it safe, because without it "
            u"your synced music cannot be opened."_s);
        QCOMPARE(f.find<QLineEdit>(u"masterPasswordRepeatField"_s)->echoMode(), QLineEdit::Password);

        // An empty master password fails with the session's reason; then a real one unlocks.
        f.find<QPushButton>(u"setPasswordButton"_s)->click();
        QTRY_COMPARE(f.text(u"messageLabel"_s), u"Failed to set password"_s);
        QCOMPARE(f.text(u"encryptionError"_s), u"Master password is required."_s);
        QLineEdit* password = f.find<QLineEdit>(u"masterPasswordField"_s);
        QCOMPARE(password->echoMode(), QLineEdit::Password);
        password->setFocus();
        QTest::keyClicks(password, u"correct horse"_s);
        QTest::keyClick(password, Qt::Key_Return);
        QCOMPARE(f.text(u"messageLabel"_s), u"The passwords do not match"_s);
        QLineEdit* repeat = f.find<QLineEdit>(u"masterPasswordRepeatField"_s);
        repeat->setFocus();
        QTest::keyClicks(repeat, u"correct horse"_s);
        QTest::keyClick(repeat, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f.text(u"encryptionLabel"_s), u"Encryption: On"_s, networkTimeoutMs);
        QTRY_COMPARE(f.text(u"messageLabel"_s), u"Password saved"_s);
        QVERIFY(password->text().isEmpty());
        QVERIFY(repeat->text().isEmpty());
        QVERIFY(f.shown(u"forgetPasswordButton"_s));
        QVERIFY(!f.shown(u"masterPasswordField"_s));
        QVERIFY(!f.shown(u"encryptionError"_s));

        // Creating for an unlinked folder links it.
        f.createVault(u"  Home  "_s);
        QTRY_VERIFY_WITH_TIMEOUT(f.selected().linkedVaultId.has_value(), networkTimeoutMs);
        const QString home = *f.selected().linkedVaultId;
        QTRY_VERIFY(f.shown(u"linkedVaultView"_s));
        QTRY_COMPARE(f.vaultNames(), QStringList {u"Home"_s});
        QVERIFY(f.enabled(u"syncNowButton"_s));
        QCOMPARE(f.text(u"createServerStorageButton"_s), u"Create server storage"_s);

        // Creating while linked keeps the link.
        f.createVault(u"Other"_s);
        QTRY_COMPARE_WITH_TIMEOUT(f.vaults().state().vaults.size(), 2, networkTimeoutMs);
        QTRY_VERIFY(f.enabled(u"createServerStorageButton"_s));
        QCOMPARE(f.selected().linkedVaultId, home);
        QCOMPARE(f.vaultNames(), QStringList {u"Home"_s});

        // Deleting a server storage the folder is not linked to leaves the link alone.
        const VaultInfo spare = f.vaults().state().vaults.first();
        QCOMPARE(spare.name, u"Other"_s);
        f.screen()->serverStorageSection()->_deleteVault(spare, f.selected());
        f.dialogPart<QPushButton>(u"dialogConfirm"_s)->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.vaults().state().vaults.size(), 1, networkTimeoutMs);
        QCOMPARE(f.selected().linkedVaultId, home);

        // Unlink: the list offers the server storage; Link links again.
        f.find<QPushButton>(u"unlinkButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.selected().linkedVaultId, networkTimeoutMs);
        QTRY_COMPARE(f.vaultNames(), QStringList {u"Home"_s});
        QVERIFY(!f.enabled(u"syncNowButton"_s));
        QCOMPARE(f.text(u"selectServerStoragePrompt"_s),
            u"Please select the server storage with which you want to synchronize the current one."_s);
        f.vaultRow(u"Home"_s)->findChild<QPushButton*>(u"linkButton"_s)->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.selected().linkedVaultId, home, networkTimeoutMs);
        QTRY_VERIFY(f.shown(u"linkedVaultView"_s));
        QVERIFY(f.enabled(u"syncNowButton"_s));

        // Deleting the linked server storage unlinks the folder.
        QCOMPARE(f.vaultRow(u"Home"_s)->findChild<QToolButton*>(u"deleteVaultButton"_s)->toolTip(),
            u"Delete server storage"_s);
        f.deleteVault(u"Home"_s);
        QTRY_VERIFY_WITH_TIMEOUT(!f.selected().linkedVaultId, networkTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"createAndLinkHint"_s), networkTimeoutMs);
        QVERIFY(f.vaultNames().isEmpty());

        // Forget the password: the field is back, and "Password saved" does not stay.
        QCOMPARE(f.text(u"messageLabel"_s), u"Password saved"_s);
        f.find<QPushButton>(u"forgetPasswordButton"_s)->click();
        QTRY_COMPARE(f.text(u"encryptionLabel"_s), u"Encryption: Off"_s);
        QVERIFY(f.shown(u"masterPasswordField"_s));
        QVERIFY(!f.shown(u"messageLabel"_s));

        // Logout by keyboard: Enter on the focused button.
        QPushButton* logout = f.find<QPushButton>(u"logoutButton"_s);
        logout->setFocus();
        QTest::keyClick(logout, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f.text(u"messageLabel"_s), u"Logged out"_s, networkTimeoutMs);
        QCOMPARE(f.sectionTitles(), (QStringList {u"Account"_s, u"Language"_s, u"Current folder"_s}));
        QVERIFY(f.shown(u"emailField"_s));
        QVERIFY(f.shown(u"sendCodeButton"_s));
        QVERIFY(f.screen()->findChild<QLineEdit*>(u"codeField"_s)->text().isEmpty());

        // The language picker switches the whole screen.
        auto* picker = f.find<QComboBox>(u"languagePicker"_s);
        picker->setFocus();
        QTest::keyClick(picker, Qt::Key_Down);
        QTRY_COMPARE(f.root->localeControllerProvider().state().languageCode(), u"ru"_s);
        const AppLocalizations& ru = appLocalizationsRu();
        QTRY_COMPARE(f.sectionTitles(),
            (QStringList {ru.syncSectionAccount(), ru.languageSection(), ru.syncSectionCurrentFolder()}));
        QCOMPARE(f.text(u"messageLabel"_s), ru.authLoggedOut());
        QCOMPARE(f.text(u"sendCodeButton"_s), ru.syncSendCode());

        // Escape leaves for where the screen was pushed from.
        QTest::keyClick(f.find(u"emailField"_s), Qt::Key_Escape);
        QTRY_COMPARE(f.root->routerProvider().stack(), QStringList {routes::home});
    }

    // The error depends on the e-mail alone, while the button needs both a valid e-mail and
    // consent. An empty field is not reported as an error, but still blocks the button.
    void emailRules_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("consent");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("sendEnabled");
        QTest::newRow("empty") << QString() << true << QString() << false;
        QTest::newRow("no dot after @") << u"user@example"_s << true << u"invalid email"_s << false;
        QTest::newRow("two @") << u"a@b@c.org"_s << true << u"invalid email"_s << false;
        QTest::newRow("blank inside") << u"a b@c.org"_s << true << u"invalid email"_s << false;
        // Missing consent is not explained under the field; it merely keeps the button disabled.
        QTest::newRow("valid without consent") << u"user@example.org"_s << false << QString() << false;
        QTest::newRow("valid with consent") << u"user@example.org"_s << true << QString() << true;
        // Blanks around the address are dropped before it is checked, while a blank inside it, as
        // in the row above, makes it invalid.
        QTest::newRow("capitals and blanks") << u"  USER@Example.ORG "_s << true << QString() << true;
    }

    // The error under the field and "Send code" follow the e-mail and the consent box.
    void emailRules()
    {
        QFETCH(QString, typed);
        QFETCH(bool, consent);
        QFETCH(QString, error);
        QFETCH(bool, sendEnabled);
        Fixture f(m_service.baseUrl());
        f.typeEmail(typed);
        // Sets the state directly instead of toggling, so the row's value holds whatever the box
        // started with.
        f.find<QCheckBox>(u"consentCheckBox"_s)->setChecked(consent);
        QCOMPARE(f.shown(u"emailError"_s), !error.isEmpty());
        if (!error.isEmpty()) {
            QCOMPARE(f.text(u"emailError"_s), error);
        }
        QCOMPARE(f.enabled(u"sendCodeButton"_s), sendEnabled);
        // Also proves that the button is on display, so a false result in the line before means
        // disabled and not hidden.
        QCOMPARE(f.text(u"sendCodeButton"_s), u"Send code"_s);
    }

    // An edit of the e-mail leaves the code step and does not come back by itself; Cancel shows the
    // countdown, which ticks down to an enabled "Send code"; the screen opened again returns to the code
    // step with the time left.
    void codeStepAndCountdown()
    {
        Fixture f(m_service.baseUrl());
        const QString email = uniqueEmail();
        QVERIFY(f.requestCode(email));
        // Stamped while the fixture still ran on the wall clock. All later times are set relative
        // to it, so the remaining seconds come out exact.
        const QDateTime requested = *f.auth().state().otpRequestedAt;
        // Stops the clock at the moment of the request. With no time passed, the full minute is
        // left and the label reads 01:00 however slow the test runs.
        f.fixedNow = requested;

        QLineEdit* field = f.find<QLineEdit>(u"emailField"_s);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!f.shown(u"codeField"_s));
        QVERIFY(f.shown(u"sendCodeButton"_s));
        // Types the removed last character again, so the address is the one the code was sent to.
        // Even so the form stays on the e-mail step.
        QTest::keyClicks(field, email.right(1));
        QCOMPARE(f.screen()->accountSection()->_email(), email);
        QVERIFY(!f.shown(u"codeField"_s));
        QVERIFY(!f.enabled(u"sendCodeButton"_s));  // the cool-down of this e-mail runs
        QCOMPARE(f.text(u"resendLabel"_s), u"Resend in 01:00"_s);

        // Reopened, the screen finds the pending code and shows the time left.
        f.fixedNow = requested.addSecs(20);
        // The clock already stands 20 seconds after the request, so the reopened screen has 60 -
        // 20 = 40 seconds to show. The address and the code step have to come from the session, as
        // nothing is typed again.
        f.root->routerProvider().pop();
        f.root->routerProvider().push(routes::sync);
        // The null test must come first, because shown() dereferences the screen.
        QTRY_VERIFY(f.screen() != nullptr && f.shown(u"codeField"_s));
        QCOMPARE(f.find<QLineEdit>(u"emailField"_s)->text(), email);
        QCOMPARE(f.text(u"codeResendLabel"_s), u"Resend in 00:40"_s);

        // Cancel: back to the e-mail step with the countdown ticking every second.
        f.find<QPushButton>(u"cancelCodeButton"_s)->click();
        QVERIFY(f.shown(u"sendCodeButton"_s));
        QCOMPARE(f.text(u"resendLabel"_s), u"Resend in 00:40"_s);
        // With a valid address and consent in place, the countdown is the one thing left that can
        // keep the button disabled.
        f.find<QCheckBox>(u"consentCheckBox"_s)->setChecked(true);
        QVERIFY(!f.enabled(u"sendCodeButton"_s));
        // Five seconds are left. The label changes at its next tick and not at this assignment,
        // hence the wait; the jump saves 35 real seconds.
        f.fixedNow = requested.addSecs(55);
        QTRY_COMPARE(f.text(u"resendLabel"_s), u"Resend in 00:05"_s);
        // At exactly 60 seconds the cool-down is over: the label disappears instead of showing
        // 00:00, and the button is enabled.
        f.fixedNow = requested.addSecs(60);
        QTRY_VERIFY(!f.shown(u"resendLabel"_s));
        QVERIFY(f.enabled(u"sendCodeButton"_s));
        QCOMPARE(f.screen()->accountSection()->cooldownSeconds(), 0);
    }

    // Tab walks the controls in the order they are laid out, card by card.
    void tabFollowsTheLayout()
    {
        Fixture f(m_service.baseUrl());
        f.typeEmail(uniqueEmail());
        f.find<QCheckBox>(u"consentCheckBox"_s)->setChecked(true);
        QWidget* back = f.screen()->findChild<TitleBar*>()->leadingButton();
        back->setFocus(Qt::TabFocusReason);
        // The consent sentence keeps the keyboard while Tab moves through its links: one entry for it.
        QStringList walked;
        for (int i = 0; i < 12 && walked.size() < 7; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            const QString name = QApplication::focusWidget()->objectName();
            if (walked.isEmpty() || walked.last() != name) {
                walked.append(name);
            }
        }
        QCOMPARE(walked,
            (QStringList {u"syncServerField"_s, u"syncServerSaveButton"_s, u"emailField"_s,
                u"consentCheckBox"_s, u"consentText"_s, u"sendCodeButton"_s, u"languagePicker"_s}));
    }

    // Minutes and seconds both have two digits: 605 is 10 minutes and 5 seconds, so 10:05. The row
    // for 60 checks the carry from 59 seconds to a full minute.
    void formatSeconds_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("60") << 60 << u"01:00"_s;
        QTest::newRow("59") << 59 << u"00:59"_s;
        QTest::newRow("5") << 5 << u"00:05"_s;
        QTest::newRow("0") << 0 << u"00:00"_s;
        QTest::newRow("605") << 605 << u"10:05"_s;
    }

    void formatSeconds()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(SyncAccountSection::_formatSeconds(seconds), text);
    }

    // The consent and privacy links open the site's pages; a browser that cannot start says so.
    void legalLinks()
    {
        Fixture f(m_service.baseUrl());
        auto* consent = f.find<QLabel>(u"consentText"_s);
        QCOMPARE(consent->text().contains(u"consent to the processing of personal data"_s), true);
        // Emits the label's signal with the link's name, as a click on the link would, without
        // having to find the link's place in the wrapped text.
        Q_EMIT consent->linkActivated(u"consent"_s);
        Q_EMIT consent->linkActivated(u"privacy"_s);
        QCOMPARE(f.opener.opened,
            (QList<QUrl> {QUrl(u"http://127.0.0.1:9/site/consent.html"_s),
                QUrl(u"http://127.0.0.1:9/site/privacy.html"_s)}));
        // A page that opens leaves no message, so the one checked below comes from the failed
        // attempt.
        QVERIFY(!f.shown(u"messageLabel"_s));
        f.opener.succeeds = false;
        Q_EMIT consent->linkActivated(u"privacy"_s);
        QCOMPARE(f.text(u"messageLabel"_s), u"Could not open browser"_s);
    }

    // Error messages go to the error label and quota messages to the notice, so no row expects
    // both. A quota state without a message falls back to a fixed sentence.
    void statusLines_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("error");
        // The status travels through the table as an int, and statusLines() turns it back into the
        // enum.
        const auto s = [](SyncStatus status) { return int(status); };
        QTest::newRow("disabled") << s(SyncStatus::disabled) << QString() << u"Status: Disabled"_s
                                  << QString() << QString();
        QTest::newRow("syncing") << s(SyncStatus::syncing) << QString() << u"Status: Syncing"_s << QString()
                                 << QString();
        QTest::newRow("up to date") << s(SyncStatus::upToDate) << QString() << u"Status: Up to date"_s
                                    << QString() << QString();
        QTest::newRow("error") << s(SyncStatus::error) << u"[500] Internal error"_s << u"Status: Error"_s
                               << QString() << u"[500] Internal error"_s;
        // The text has to come out character for character, tags included.
        QTest::newRow("error with markup")
            << s(SyncStatus::error) << u"<b>bold</b> <a href='x'>link</a>"_s << u"Status: Error"_s
            << QString() << u"<b>bold</b> <a href='x'>link</a>"_s;
        QTest::newRow("quota with message")
            << s(SyncStatus::quotaExceeded) << u"Daily upload limit reached."_s
            << u"Status: Sync limits exhausted"_s << u"Daily upload limit reached."_s << QString();
        QTest::newRow("quota without message")
            << s(SyncStatus::quotaExceeded) << QString() << u"Status: Sync limits exhausted"_s
            << u"Sync limits exceeded."_s << QString();
    }

    // What the Sync card shows for each state of the sync run.
    void statusLines()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, statusText);
        QFETCH(QString, notice);
        QFETCH(QString, error);
        Fixture f(m_service.baseUrl());
        // The Sync card is among the visible sections only when signed in, so each row needs an
        // account of its own.
        QVERIFY(f.signIn(uniqueEmail()));
        SyncState state;
        state.status = SyncStatus(status);
        // An empty column leaves the message unset instead of storing an empty string, which is
        // the case the quota fallback is for.
        if (!message.isEmpty()) {
            state.errorMessage = message;
        }
        // Hands the state straight to the card, so no real sync run has to be brought into an
        // error or quota state.
        f.screen()->serverStorageSection()->showSyncState(state);
        QCOMPARE(f.text(u"syncStatusLabel"_s), statusText);
        QCOMPARE(f.shown(u"quotaNotice"_s), !notice.isEmpty());
        // text() returns its marker for a hidden label, so a hidden one is turned into the empty
        // string that the table uses.
        QCOMPARE(f.shown(u"quotaNoticeText"_s) ? f.text(u"quotaNoticeText"_s) : QString(), notice);
        QCOMPARE(f.shown(u"syncErrorLabel"_s) ? f.text(u"syncErrorLabel"_s) : QString(), error);
        // Messages from the service show as they are, never as markup.
        for (const QString& name : {u"syncErrorLabel"_s, u"quotaNoticeText"_s}) {
            // At least one of the two labels is hidden in each row, hence findChild(). QLabel
            // guesses the format by default and would render the tags of the markup row.
            QCOMPARE(f.screen()->findChild<QLabel*>(name)->textFormat(), Qt::PlainText);
        }
    }

    // A linked server storage that disappeared from a loaded list shows as "Connected server storage"
    // without a delete icon, is unlinked once, and the list then offers the server storages to link.
    void vanishedServerStorageIsUnlinkedOnce()
    {
        Fixture f(m_service.baseUrl());
        QVERIFY(f.signIn(uniqueEmail()));
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"createAndLinkHint"_s), networkTimeoutMs);
        f.createVault(u"Kept"_s);
        QTRY_VERIFY_WITH_TIMEOUT(f.selected().linkedVaultId.has_value(), networkTimeoutMs);
        const QString kept = *f.selected().linkedVaultId;
        // Creating links the new server storage only when the folder is unlinked, so this link has
        // to go before Gone is created. Kept remains in the account and gives the list something
        // to offer at the end.
        f.find<QPushButton>(u"unlinkButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.selected().linkedVaultId, networkTimeoutMs);
        f.createVault(u"Gone"_s);
        QTRY_VERIFY_WITH_TIMEOUT(f.selected().linkedVaultId.has_value(), networkTimeoutMs);
        QTRY_COMPARE(f.vaultNames(), QStringList {u"Gone"_s});
        const QString gone = *f.selected().linkedVaultId;
        QVERIFY(gone != kept);

        // Deleted on another device: this list learns it at its next load.
        test::waitOrThrow(f.root->vaultRepositoryProvider().deleteVault(gone));
        // The deletion went through the repository and not through the controller, so the
        // controller's list still contains the deleted entry when the counting starts.
        int unlinks = 0;
        bool missingShown = false;
        // Counts just the change from this link to no link; other storage changes pass by. The
        // screen is the context object, so the connection ends with it.
        connect(&f.storage(), &StorageController::stateChanged, f.screen(),
            [&](const StorageState& previous, const StorageState& next) {
                if (previous.selected && previous.selected->linkedVaultId == gone && next.selected
                    && !next.selected->linkedVaultId) {
                    ++unlinks;
                }
            });
        // The row without a delete icon exists only between the loaded list and the automatic
        // unlink. It is therefore recorded inside the signal, as a check after refresh() could
        // come too late.
        connect(&f.vaults(), &VaultsController::stateChanged, f.screen(),
            [&](const VaultsState&, const VaultsState& next) {
                if (next.hasLoaded && !next.isLoading && f.selected().linkedVaultId == gone) {
                    QWidget* row = f.vaultRow(u"Connected server storage"_s);
                    // The names are compared first. If they differ, the row pointer, which may
                    // then be null, is not used.
                    missingShown = f.vaultNames() == QStringList {u"Connected server storage"_s}
                        && row->findChildren<QToolButton*>(u"deleteVaultButton"_s).isEmpty();
                }
            });
        test::waitOrThrow(f.vaults().refresh());
        QTRY_VERIFY_WITH_TIMEOUT(!f.selected().linkedVaultId, networkTimeoutMs);
        QVERIFY(missingShown);
        QTRY_COMPARE_WITH_TIMEOUT(f.vaultNames(), QStringList {u"Kept"_s}, networkTimeoutMs);
        // Gives a second unlink time to happen. Without the pause the count could be read before a
        // repeated one arrives.
        QTest::qWait(200);
        QCOMPARE(unlinks, 1);
        QVERIFY(f.shown(u"linkButton"_s));
    }

    void serverAddressRefusals_data()
    {
        // In `address`, "%closed" stands for a port nothing listens on and "%scripted" for that of a
        // scripted server; in `message`, "%a" for the address as the screen names it.
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing listens")
            << u"http://127.0.0.1:%closed"_s
            << u"%a is not reachable: is the service running, and is its port open? (Connection refused)"_s;
        QTest::newRow("not a sync service (404)")
            << u"http://127.0.0.1:%scripted"_s
            << u"%a does not answer as a sync service: check the address and the port. (not found)"_s;
        QTest::newRow("a JSON answer, not a sync service's")
            << u"http://127.0.0.1:%scripted/api/"_s
            << u"%a does not answer as a sync service: check the address and the port. (The answer is not "
               u"that of a sync service.)"_s;
        // Refused before any traffic: the name is never even looked up.
        QTest::newRow("plain http to another machine")
            << u"http://sync.example.invalid:8787"_s
            << u"Plain http is only for this computer: enter an https:// address."_s;
        QTest::newRow("not an address")
            << u"https://"_s << u"Enter the server's address, such as https://192.168.1.10:8787."_s;
        QTest::newRow("blanks inside")
            << u"https://my server"_s << u"Enter the server's address, such as https://192.168.1.10:8787."_s;
    }

    // An address where no sync service answers is not saved, and the line under the field names it and
    // what to check; the server in use stays.
    void serverAddressRefusals()
    {
        QFETCH(QString, address);
        QFETCH(QString, message);
        test::ScriptedHttpServer scripted;
        scripted.script("GET", u"/api/v1/info"_s, test::ScriptedAnswer::ok(Json {{"ok", true}}));
        address.replace(u"%closed"_s, QString::number(closedPort()));
        address.replace(u"%scripted"_s, QString::number(scripted.port()));
        Fixture f(m_service.baseUrl());
        QCOMPARE(f.find<QLineEdit>(u"syncServerField"_s)->text(), m_service.baseUrl().toString());

        QVERIFY(f.checkServer(address));
        QUrl shown(address);
        shown.setPath(shown.path().chopped(shown.path().endsWith(u'/') ? 1 : 0));
        QCOMPARE(f.text(u"syncServerError"_s), message.replace(u"%a"_s, shown.toString()));
        QVERIFY(!f.shown(u"syncServerMessage"_s));
        QVERIFY(!f.shown(u"certificateQuestion"_s));
        QCOMPARE(f.server().state().url, m_service.baseUrl());
        QCOMPARE(f.root->syncApiClientProvider().baseUrl(), m_service.baseUrl());
        QVERIFY(f.savedServer().is_null());
    }

    void signInErrorsNameTheServer_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("message");  // "%a": the server's address
        QTest::newRow("nothing listens")
            << false
            << u"%a is not reachable: is the service running, and is its port open? (Connection refused)"_s;
        QTest::newRow("a certificate no authority vouches for")
            << true << u"The certificate of %a is not trusted: check the sync server."_s;
    }

    // A code request that does not reach the service says which server and what to check.
    void signInErrorsNameTheServer()
    {
        QFETCH(bool, tls);
        QFETCH(QString, message);
        test::SyncServiceProcess secure({u"--tls"_s, u"self-signed"_s});
        QUrl server(u"http://127.0.0.1:"_s + QString::number(closedPort()));
        if (tls) {
            QVERIFY(secure.start());
            server = secure.baseUrl();
        }
        Fixture f(server);
        f.typeEmail(uniqueEmail());
        f.find<QCheckBox>(u"consentCheckBox"_s)->setChecked(true);
        f.find<QPushButton>(u"sendCodeButton"_s)->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            f.text(u"messageLabel"_s), message.replace(u"%a"_s, server.toString()), networkTimeoutMs);
        QVERIFY(f.shown(u"sendCodeButton"_s));
    }

    // Another sync service: checked, saved and used from then on (sign-in, the pages of the consent
    // line); the folder's link to a server storage of the old one goes and its library stays. While
    // signed in, the server in use only shows and does not change.
    void anotherServerIsSavedAndUnlinksTheOldOnesStorages()
    {
        test::SyncServiceProcess other({u"--latest-version"_s, u"9.9.9"_s});
        QVERIFY(other.start());
        Fixture f(m_service.baseUrl(), true);
        QVERIFY(f.signIn(uniqueEmail()));
        QVERIFY(!f.shown(u"syncServerField"_s));
        QCOMPARE(f.text(u"syncServerInUse"_s), u"Sync server: "_s + m_service.baseUrl().toString());
        const ServerCheck refused = test::waitOrThrow(f.server().checkAndSave(other.baseUrl().toString()));
        QCOMPARE(int(refused.kind), int(ServerCheck::Kind::signedIn));
        QCOMPARE(f.server().state().url, m_service.baseUrl());
        f.createVault(u"Old server's"_s);
        QTRY_VERIFY_WITH_TIMEOUT(f.selected().linkedVaultId.has_value(), networkTimeoutMs);
        f.find<QPushButton>(u"logoutButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"syncServerField"_s), networkTimeoutMs);

        // Typed with a trailing "/": saved as the origin.
        QVERIFY(f.checkServer(other.baseUrl().toString() + u'/'));
        QCOMPARE(f.text(u"syncServerMessage"_s),
            u"Saved: the sync service at "_s + other.baseUrl().toString()
                + u" answers. Latest player version there: 9.9.9"_s);
        QVERIFY(!f.shown(u"syncServerError"_s));
        QCOMPARE(f.find<QLineEdit>(u"syncServerField"_s)->text(), other.baseUrl().toString());
        QCOMPARE(f.server().state().url, other.baseUrl());
        QCOMPARE(f.root->syncApiClientProvider().baseUrl(), other.baseUrl());
        QCOMPARE(test::dump(f.savedServer()),
            test::dump(Json {{"url", toStd(other.baseUrl().toString())}, {"certificateSha256", nullptr}}));
        // Unlinked, library kept: the folder is still the selected storage, its linkage file names no
        // server storage, and the storage list kept it.
        QTRY_VERIFY_WITH_TIMEOUT(!f.selected().linkedVaultId, networkTimeoutMs);
        QCOMPARE(f.storage().state().storages.size(), 1);
        QCOMPARE(f.selected().path, f.folder);
        QCOMPARE(test::dump(test::readJson(StorageService().linkageFilePath(f.folder))["linked_vault_id"]),
            u"null"_s);
        // The settings file still lists the storage beside the server.
        const Json settings = test::readJson(f.dirs.appSupportDirs().current + u"/app_settings.json"_s);
        QCOMPARE(settings["storages"].size(), std::size_t(1));

        // The consent line's pages are the new server's own (unless the build names a web site).
        Q_EMIT f.find<QLabel>(u"consentText"_s)->linkActivated(u"privacy"_s);
        const QUrl pages = BuildConfig::webBaseUrl().isEmpty() ? other.baseUrl() : BuildConfig::webBaseUrl();
        QCOMPARE(f.opener.opened.last().toString(),
            pages.toString() + (pages.path().endsWith(u'/') ? u""_s : u"/"_s) + u"privacy.html"_s);

        // Signing in goes to the new server.
        QVERIFY(f.signIn(uniqueEmail()));
        QVERIFY(other.log().contains(u"POST /v1/auth/email/verify 200"_s));
        QCOMPARE(f.text(u"syncServerInUse"_s), u"Sync server: "_s + other.baseUrl().toString());
    }

    // A service with a certificate of its own: the screen shows its fingerprint (the one the service
    // printed) and saves nothing until it is trusted; then calls go there with it. When the service makes
    // a new certificate, calls are refused naming the server, and checking again asks about the new one.
    void untrustedCertificateIsTrustedThenItsReplacementRefused()
    {
        test::SyncServiceProcess secure({u"--tls"_s, u"self-signed"_s});
        QVERIFY(secure.start());
        const QString first = printedFingerprint(secure);
        QCOMPARE(first.size(), 95);
        const QString address = secure.baseUrl().toString();
        QVERIFY(address.startsWith(u"https://"_s));
        Fixture f(m_service.baseUrl());

        QVERIFY(f.checkServer(address));
        QVERIFY(f.shown(u"certificateQuestion"_s));
        QCOMPARE(f.text(u"certificateQuestionText"_s),
            u"No authority this computer knows vouches for the certificate of "_s + address
                + u". Compare its fingerprint with the one the service printed, and trust it only if they "
                  u"are the same."_s);
        QCOMPARE(f.text(u"certificateFingerprint"_s).replace(u'\n', u':'), first);
        QCOMPARE(f.server().state().url, m_service.baseUrl());
        f.find<QPushButton>(u"cancelTrustButton"_s)->click();
        QVERIFY(!f.shown(u"certificateQuestion"_s));
        QVERIFY(f.savedServer().is_null());

        QVERIFY(f.checkServer(address));
        f.find<QPushButton>(u"trustCertificateButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.serverSection()->isBusy(), networkTimeoutMs);
        QCOMPARE(f.text(u"syncServerMessage"_s), u"Saved: the sync service at "_s + address + u" answers."_s);
        const QString pinned = first.toLower().remove(u':');
        QCOMPARE(test::dump(f.savedServer()),
            test::dump(Json {{"url", toStd(address)}, {"certificateSha256", toStd(pinned)}}));
        QCOMPARE(f.server().state().certificateSha256, pinned);
        // Sign-in, and everything after it, talks to the service with that certificate.
        QVERIFY(f.signIn(uniqueEmail()));
        QVERIFY(secure.log().contains(u"POST /v1/auth/email/verify 200"_s));
        f.find<QPushButton>(u"logoutButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(f.shown(u"emailField"_s), networkTimeoutMs);

        // The service starts again with a new certificate.
        QCOMPARE(secure.terminate(), 0);
        QVERIFY(QDir(secure.dataDir() + u"/data/tls"_s).removeRecursively());
        QVERIFY(secure.start());
        const QString second = printedFingerprint(secure);
        QVERIFY(second.size() == 95 && second != first);
        f.typeEmail(uniqueEmail());
        f.find<QCheckBox>(u"consentCheckBox"_s)->setChecked(true);
        f.find<QPushButton>(u"sendCodeButton"_s)->click();
        const QString changed = address
            + u" shows another certificate than the one you trusted, so it is refused. Trust the new one "
              u"only "
              u"if its fingerprint is the one the service printed."_s;
        QTRY_COMPARE_WITH_TIMEOUT(f.text(u"messageLabel"_s), changed, networkTimeoutMs);
        // Refused before the request went out: the service saw only the first sign-in's.
        QCOMPARE(secure.log().count(u"POST /v1/auth/email/request"_s), 1);

        // Checked again: the question names the change and shows the new fingerprint.
        QVERIFY(f.checkServer(address));
        QCOMPARE(f.text(u"certificateQuestionText"_s), changed);
        QCOMPARE(f.text(u"certificateFingerprint"_s).replace(u'\n', u':'), second);
        QCOMPARE(f.server().state().certificateSha256, pinned);
        f.find<QPushButton>(u"trustCertificateButton"_s)->click();
        QTRY_VERIFY_WITH_TIMEOUT(!f.serverSection()->isBusy(), networkTimeoutMs);
        QCOMPARE(f.server().state().certificateSha256, second.toLower().remove(u':'));
        QVERIFY(f.signIn(uniqueEmail()));
    }

    // Languages are listed under their own names. A code without an entry, such as de, and an
    // empty code both fall back to English.
    void languagePickerEntry_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shown");
        QTest::newRow("en") << u"en"_s << u"English"_s;
        QTest::newRow("ru") << u"ru"_s << u"Русский"_s;
        QTest::newRow("es") << u"es"_s << u"Español"_s;
        QTest::newRow("zh") << u"zh"_s << u"中文"_s;
        QTest::newRow("hi") << u"hi"_s << u"हिन्दी"_s;
        QTest::newRow("de") << u"de"_s << u"English"_s;
        QTest::newRow("empty") << QString() << u"English"_s;
    }

    void languagePickerEntry()
    {
        QFETCH(QString, code);
        QFETCH(QString, shown);
        const int index = SyncSettingsScreen::languagePickerIndex(code);
        // The index goes into at() unchecked, so languagePickerIndex() has to return a valid
        // position for unknown codes too, not -1.
        QCOMPARE(SyncSettingsScreen::languageEntries().at(index).second, shown);
    }
};

}  // namespace corvan

// Provides main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(corvan::TestSyncSettings)
#include "test_sync_settings.moc"
