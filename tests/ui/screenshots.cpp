// Renders every screen in every language to PNG files for visual review:
//   corvan_screenshots <output folder> [storage|sync|home]   (one group only when named)
#include "fake_platform.h"
#include "fake_secure_key_store.h"
#include "sync_service_process.h"
#include "test_support.h"
#include "ui_fixtures.h"

#include "app.h"
#include "composition_root.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/home_screen.h"
#include "screens/playlist_list_paged.h"
#include "screens/settings_drawer.h"
#include "screens/storage_picker_screen.h"
#include "screens/sync_account_section.h"
#include "screens/sync_server_address_section.h"
#include "screens/sync_server_storage_section.h"
#include "screens/sync_settings_screen.h"
#include "screens/track_list_paged.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/track_selection_controller.h"
#include "state/vaults_controller.h"
#include "widgets/artwork_thumb.h"
#include "widgets/modal_layer.h"
#include "widgets/player_card.h"
#include "widgets/pressable.h"
#include "widgets/selection_bar.h"
#include "widgets/snack_bar.h"
#include "widgets/volume_control.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

// Runs the event loop for a fixed time, so that layouts, animations and queued work started just
// before can reach the screen. It checks no condition; steps that depend on a result use their own
// wait.
void settle(int ms = 300)
{
    QTest::qWait(ms);
}

// A failed write is reported and returned as false. Callers gather it with `ok &=`, so one missing
// picture does not keep the following ones from being rendered.
bool save(QWidget& widget, const QString& folder, const QString& name)
{
    // Covers are decoded off the event loop: the shot waits for those a paint asked for.
    for (int waited = 0; ArtworkThumb::decodesPending() > 0 && waited < 5000; waited += 10) {
        // The wait gives up after about 5 s (500 rounds of 10 ms), so a decode that never ends
        // costs a cover in the picture, not the whole run.
        QTest::qWait(10);
    }
    QCoreApplication::processEvents();
    const QString path = folder + u'/' + name + u".png"_s;
    if (!widget.grab().save(path)) {
        qWarning("cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

// Dismisses whatever dialogs, sheets and overlays are open below `home` without confirming them,
// so the next shot starts from the plain screen. The list is complete before the first close()
// runs.
void closeLayers(QWidget* home)
{
    for (ModalLayer* layer : home->findChildren<ModalLayer*>()) {
        layer->close();
    }
    settle(50);
}

// The screens before a library exists: the storage picker, the empty home screen and the settings.
bool storageScreens(const QString& code, const QString& output)
{
    // The declaration order matters: the root is given pointers to the fakes and the handler, and
    // the app a reference to the root. Locals are destroyed in reverse, so each user goes before
    // what it uses.
    bool ok = true;
    test::TestDirs dirs;
    test::FakeFolderPicker folderPicker;
    test::FakeTagReader tags;
    test::FakeAudioPlayer player;
    CorvanAudioHandler handler(player, nullptr);
    CompositionRoot root(
        test::platformWith(tags, &folderPicker), dirs.appSupportDirs(), CompositionOverrides {&handler});
    // The language is set and awaited before the app is built, so the first widgets already take
    // their texts from it.
    QCoro::waitFor(root.localeControllerProvider().setLocaleCode(code));
    CorvanApp app(root);
    app.resize(1100, 720);
    app.show();
    test::waitUntilLoaded(root.storageControllerProvider());
    settle();
    ok &= save(app, output, code + u"-storage-empty"_s);

    StorageController& storage = root.storageControllerProvider();
    const QStringList names {u"Music"_s, u"Vinyl rips"_s, u"Концерты 2024"_s, u"Podcasts & Talks"_s};
    for (const QString& name : names) {
        QCoro::waitFor(storage.addStorage(test::storage(name, dirs.makeFolder(name))));
    }
    settle();
    // No route is pushed for this shot: the app has to leave the picker by itself once a storage
    // has been added.
    ok &= save(app, output, code + u"-home-empty"_s);

    root.routerProvider().push(routes::sync);
    settle();
    ok &= save(app, output, code + u"-settings"_s);

    root.routerProvider().go(routes::storageManage);
    settle();
    ok &= save(app, output, code + u"-storage-list"_s);

    // This needs the storage list to be the current screen with its rows built, because the cast
    // result and rows 0 and 2 are used directly below.
    auto* picker = qobject_cast<StoragePickerScreen*>(app.currentScreen());
    const auto rows = picker->findChildren<QWidget*>(u"storageRow"_s);
    // Selects the first and third row through their own context-menu handling, as the keyboard's
    // menu key would. sendEvent() delivers at once, so an event on the stack is enough.
    for (int i : {0, 2}) {
        QContextMenuEvent press(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        QCoreApplication::sendEvent(rows.at(i), &press);
    }
    // The message is shown for its looks only; no folder creation has failed here.
    SnackBar::show(picker, AppLocalizations::of(picker).storageCannotCreateMetaFolder());
    settle();
    ok &= save(app, output, code + u"-storage-selection"_s);
    return ok;
}

// The home screen over a library with covers, a playing track and playlists, in every state worth seeing.
bool homeScreens(const QString& code, const QString& output, QSize size, const QString& suffix)
{
    bool ok = true;
    // The harness owns the app, the root and the fakes for this call, so each size and language
    // starts with a fresh library of 40 tracks.
    test::AppHarness harness(40, true, code, size);
    HomeScreen* home = harness.home();
    if (home == nullptr) {
        qWarning("home screen did not open for %s", qPrintable(code));
        return false;
    }
    CorvanApp& app = *harness.app;
    LibraryController& library = harness.library();
    const QList<Track> tracks = library.state().tracks;
    const QStringList playlistNames {
        u"Late night"_s, u"Утренний кофе"_s, u"Road trip"_s, u"Favoritos"_s, u"学习"_s};
    // Playlist p starts at track p and takes every (3 + p)th, so lengths differ and tracks
    // overlap. With 40 tracks, p = 0 takes 0, 3, ... 39 (14 tracks) and p = 4 takes 4, 11, ... 39
    // (6 tracks).
    for (int p = 0; p < playlistNames.size(); ++p) {
        QList<qint64> ids;
        for (int i = p; i < tracks.size(); i += 3 + p) {
            ids.append(tracks.at(i).id);
        }
        QCoro::waitFor(library.createPlaylist(playlistNames.at(p), ids));
    }
    harness.play(tracks.at(2).title);
    // The fake player has no sound to measure, so length and position are reported by hand: 74000
    // ms is 1:14, and a track without a known duration counts as 200000 ms, or 3:20.
    harness.player.reportDuration(Milliseconds(tracks.at(2).durationMs.value_or(200000)));
    harness.player.reportPosition(Milliseconds(74000));
    settle(500);
    ok &= save(app, output, code + u"-home"_s + suffix);

    const auto& l10n = AppLocalizations::of(home);
    // The suffix keeps the two sizes apart on disk: "-900" gives en-home-900.png and
    // en-home-selection-900.png beside the files of the full-size run.
    if (!suffix.isEmpty()) {
        // The smaller window: the main screen and the track selection only.
        harness.root->trackSelectionProvider().setSelection({tracks.at(1).id, tracks.at(3).id});
        settle();
        ok &= save(app, output, code + u"-home-selection"_s + suffix);
        harness.root->trackSelectionProvider().clear();
        return ok;
    }

    // Keyboard focus moved down a few rows, then into the playlists.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(home, Qt::Key_J, Qt::ControlModifier);
    }
    settle();
    ok &= save(app, output, code + u"-home-focus"_s);
    QTest::keyClick(home, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(home, Qt::Key_J, Qt::ControlModifier);
    settle();
    ok &= save(app, output, code + u"-home-playlist-focus"_s);
    QTest::keyClick(home, Qt::Key_H, Qt::ControlModifier);

    // Search results.
    QTest::keyClick(home, Qt::Key_A);
    // The letter went to the home screen, not to the search field, so this shot also relies on the
    // screen turning plain typing into a search. The longer wait leaves time for the results.
    settle(600);
    ok &= save(app, output, code + u"-home-search"_s);
    QTest::keyClick(home->searchField(), Qt::Key_Escape);
    // Field and provider are both emptied, because a query left in either could still filter the
    // list in the shots that follow.
    home->searchField()->clear();
    harness.root->searchQueryProvider().setText(QString());
    settle();

    // Track selection with its bar, then its dialogs and the sheet.
    TrackSelectionController& trackSelection = harness.root->trackSelectionProvider();
    trackSelection.setSelection({tracks.at(1).id, tracks.at(3).id, tracks.at(4).id});
    settle();
    ok &= save(app, output, code + u"-home-selection"_s);
    // Opens the question for the selected tracks; nothing answers it, so the tracks are still
    // there for the later shots.
    home->_confirmDeleteTracks();
    settle();
    ok &= save(app, output, code + u"-dialog-delete"_s);
    closeLayers(home);
    home->_showAddToPlaylistSheet();
    settle();
    ok &= save(app, output, code + u"-sheet-add"_s);
    closeLayers(home);
    // This time the sheet is opened through the selection bar's button and its "new playlist" row
    // is tapped, so the naming dialog comes up the way a user reaches it.
    home->findChild<SelectionBar*>()->button(u"addToPlaylistButton"_s)->click();
    settle(50);
    if (auto* row = home->findChild<Pressable*>(u"addToNewPlaylist"_s)) {
        row->onTap();
    }
    settle();
    // The text goes to whichever widget has the focus, so the dialog must have focused its name
    // field by now.
    QTest::keyClicks(QApplication::focusWidget(), u"Evening mix"_s);
    settle(100);
    ok &= save(app, output, code + u"-dialog-new-playlist"_s);
    closeLayers(home);
    trackSelection.clear();

    // Playlist selection with one playlist (Rename shows) and the rename dialog.
    PlaylistSelectionController& playlistSelection = harness.root->playlistSelectionProvider();
    // The playlist is picked by its place in the library's own list, which need not follow the
    // order of playlistNames.
    playlistSelection.startSelection(library.state().playlists.at(1).id);
    settle();
    ok &= save(app, output, code + u"-home-playlist-selection"_s);
    home->_renameSelectedPlaylist();
    settle();
    ok &= save(app, output, code + u"-dialog-rename"_s);
    closeLayers(home);
    playlistSelection.clear();

    // The playlist overlay, with the playing playlist.
    const Playlist playlist = library.state().playlists.at(2);
    // Playback is started and awaited before the overlay opens, so the overlay is built with this
    // playlist already the playing one.
    QCoro::waitFor(harness.playback().playPlaylist(playlist));
    settle();
    home->playlistList()->onOpenPlaylist(playlist);
    settle(500);
    ok &= save(app, output, code + u"-overlay"_s);
    closeLayers(home);

    // The volume pop-up.
    VolumeControl* volume = home->playerCard()->volumeControl();
    // No real pointer moves here, so hovering is imitated with an enter event. The matching leave
    // event below lets the pop-up go before the next shot.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), volume->mapToGlobal(QPointF(10, 10)));
    QCoreApplication::sendEvent(volume, &enter);
    settle();
    ok &= save(app, output, code + u"-volume"_s);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(volume, &leave);
    settle();

    // A sync notice over the screen.
    SyncState quota;
    // The state is filled in by hand, since no service in this harness would report a quota. The
    // fixed retry time keeps the input the same from run to run.
    quota.status = SyncStatus::quotaExceeded;
    quota.errorMessage = u"Daily upload limit reached (2 GB)."_s;
    quota.nextRetryAt = QDateTime(QDate(2026, 3, 5), QTime(9, 7));
    _showQuotaNotice(home, quota);
    settle(500);
    ok &= save(app, output, code + u"-notice"_s);

    // The drawer.
    for (QWidget* notice : home->findChildren<QWidget*>(u"syncTopNotice"_s)) {
        // The notices are only hidden, not deleted; that is enough to keep them out of the
        // drawer's picture.
        notice->hide();
    }
    home->settingsDrawer()->open();
    settle();
    ok &= save(app, output, code + u"-home-drawer"_s);
    home->settingsDrawer()->close();
    Q_UNUSED(l10n);
    return ok;
}

// The Account & Sync screen against the project's sync service: signed out, a sync server that is not
// there, one whose certificate no authority vouches for (a second service with its own), the code step
// with its countdown, signed in and locked (the account's first master password), unlocked with a linked
// server storage, and the quota notice.
bool syncSettingsScreens(const QString& code, const QString& output, const test::SyncServiceProcess& service,
    const test::SyncServiceProcess& secureService)
{
    bool ok = true;
    test::TestDirs dirs;
    test::FakeTagReader tags;
    test::FakeSecureKeyStore keyStore;
    test::RecordingUrlOpener opener;
    PlatformServices platform = test::platformWith(tags);
    platform.secureKeyStore = &keyStore;
    platform.urlOpener = &opener;
    // The lambda below holds this variable by reference, so it is declared before the root that
    // receives the clock. Changing it moves the account session's time without any waiting.
    qint64 clockOffset = 0;
    CompositionOverrides overrides;
    overrides.apiBaseUrl = service.baseUrl();
    overrides.authClock = [&clockOffset] { return QDateTime::currentDateTime().addSecs(clockOffset); };
    CompositionRoot root(platform, dirs.appSupportDirs(), overrides);
    // Called by hand so that the stored session is restored at once; the wait for the status to
    // leave `loading` further down depends on it.
    root.markFirstFramePainted();
    QCoro::waitFor(root.localeControllerProvider().setLocaleCode(code));
    CorvanApp app(root);
    app.resize(1100, 960);
    app.show();
    StorageController& storage = root.storageControllerProvider();
    test::waitUntilLoaded(storage);
    QCoro::waitFor(storage.addStorage(test::storage(u"Music"_s, dirs.makeFolder(u"Music"_s))));
    AuthController& auth = root.authControllerProvider();
    if (!QTest::qWaitFor([&] { return auth.state().status != AuthStatus::loading; }, 10000)) {
        qWarning("the account session was not restored for %s", qPrintable(code));
        return false;
    }
    Router& router = root.routerProvider();
    router.push(routes::sync);
    settle();
    // The screen is looked up anew at each use, because the pop and push below replace it and a
    // kept pointer would then refer to the old one.
    const auto screen = [&app] { return qobject_cast<SyncSettingsScreen*>(app.currentScreen()); };
    if (screen() == nullptr) {
        qWarning("the settings screen did not open for %s", qPrintable(code));
        return false;
    }

    // All languages share one running service. The language code in the address gives each its own
    // account, so a later language does not meet the password and server storages of an earlier
    // one.
    const QString email = u"anna."_s + code + u"@example.org"_s;
    auto* emailField = screen()->findChild<QLineEdit*>(u"emailField"_s);
    emailField->setText(email);
    settle();
    ok &= save(app, output, code + u"-sync-signed-out"_s);

    // The sync server: an address where nothing listens, then one with a certificate of its own.
    SyncServerAddressSection* server = screen()->accountSection()->serverSection();
    // The result says only that the check ended within 15 s, not that the server was accepted: an
    // unreachable address that is refused quickly still gives true.
    const auto check = [&](const QString& address) {
        auto* field = screen()->findChild<QLineEdit*>(u"syncServerField"_s);
        field->setText(address);
        server->_checkAndSave();
        const bool answered = QTest::qWaitFor([&] { return !server->isBusy(); }, 15000);
        settle();
        return answered;
    };
    // Listening on port 0 yields a free port, and closing the probe leaves a number on which
    // nothing is listening.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = probe.serverPort();
    probe.close();
    ok &= check(u"http://127.0.0.1:"_s + QString::number(closedPort));
    ok &= save(app, output, code + u"-sync-server-unreachable"_s);
    ok &= check(secureService.baseUrl().toString());
    ok &= save(app, output, code + u"-sync-server-certificate"_s);
    // Declines the certificate and puts the first service's address back in the field before the
    // sign-in shots.
    server->_cancelTrust();
    screen()->findChild<QLineEdit*>(u"syncServerField"_s)->setText(service.baseUrl().toString());
    settle();

    // The code requested a little while ago, the screen opened again: the code step with the time left.
    screen()->findChild<QCheckBox*>(u"consentCheckBox"_s)->setChecked(true);
    QCoro::waitFor(auth.requestOtp(email));
    // The account session now sees 18 s gone since the request, so the reopened screen shows a
    // countdown that is already under way.
    clockOffset = 18;
    router.pop();
    router.push(routes::sync);
    settle();
    // Four digits leave the six-digit code unfinished, so the picture shows a half-filled field.
    // The sign-in itself goes through verifyOtp() below.
    QTest::keyClicks(screen()->findChild<QLineEdit*>(u"codeField"_s), u"1234"_s);
    settle();
    ok &= save(app, output, code + u"-sync-code"_s);

    // Signed in and locked, two server storages to choose from.
    QCoro::waitFor(auth.verifyOtp(test::SyncServiceProcess::fixedCode, email));
    VaultsController& vaults = root.vaultsControllerProvider();
    const std::optional<VaultInfo> family = QCoro::waitFor(vaults.createVault(u"Family"_s));
    QCoro::waitFor(vaults.createVault(u"Laptop library"_s));
    QCoro::waitFor(root.e2eeControllerProvider().refreshContext(true));
    // Opens the screen again after the sign-in, the two server storages and the encryption context
    // are in place, so it is built from the finished state.
    router.pop();
    router.push(routes::sync);
    settle(600);
    ok &= save(app, output, code + u"-sync-locked"_s);

    // Unlocked, the folder linked and up to date.
    QCoro::waitFor(root.e2eeControllerProvider().unlockWithPassword(u"correct horse battery"_s));
    // Linking is skipped when the server storage was not created. Otherwise it uses the selected
    // storage, the "Music" folder added at the start.
    if (family) {
        QCoro::waitFor(
            root.syncControllerProvider().linkStorageToVault(*storage.state().selected, family->id));
    }
    settle(600);
    // The state is handed to the section directly, so the picture does not depend on how far a
    // real sync has got.
    SyncState upToDate;
    upToDate.status = SyncStatus::upToDate;
    screen()->serverStorageSection()->showSyncState(upToDate);
    settle();
    ok &= save(app, output, code + u"-sync-linked"_s);

    // Unlike the home screen's notice, this one has no nextRetryAt, so it shows the quota message
    // without a known retry time.
    SyncState quota;
    quota.status = SyncStatus::quotaExceeded;
    quota.errorMessage = u"Daily upload limit reached (2 GB)."_s;
    screen()->serverStorageSection()->showSyncState(quota);
    settle();
    ok &= save(app, output, code + u"-sync-quota"_s);
    return ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Qt takes the options it knows, such as -platform, out of argc and argv, so the arguments are
    // counted only after this.
    QApplication application(argc, argv);
    if (argc < 2) {
        qWarning("usage: corvan_screenshots <output folder>");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    // Saving a picture does not create folders, so the output folder is made first.
    QDir().mkpath(output);
    bool ok = true;
    test::SyncServiceProcess service;
    test::SyncServiceProcess secureService({u"--tls"_s, u"self-signed"_s});
    // Both services are started whichever group is named, so the service binary is needed even for
    // "storage" or "home". Their destructors end them when main() returns.
    if (!service.start() || !secureService.start()) {
        qWarning("the sync service did not start");
        return 1;
    }
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const auto wanted = [&only](const QString& group) { return only.isEmpty() || only == group; };
    for (const Locale& locale : supportedLocales()) {
        const QString code = locale.languageCode();
        if (wanted(u"storage"_s)) {
            // `&=` still runs the call on its right when `ok` is already false, unlike `&&`, so a
            // failed group does not stop the others.
            ok &= storageScreens(code, output);
        }
        if (wanted(u"sync"_s)) {
            ok &= syncSettingsScreens(code, output, service, secureService);
        }
        if (wanted(u"home"_s)) {
            ok &= homeScreens(code, output, QSize(1100, 720), QString());
            ok &= homeScreens(code, output, QSize(900, 600), u"-900"_s);
        }
    }
    // The exit code is 0 when every requested shot was written, 1 when a shot or a service start
    // failed, and 2 for a missing output folder argument.
    return ok ? 0 : 1;
}
