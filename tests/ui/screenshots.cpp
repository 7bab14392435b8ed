// Renders every screen in every language to PNG files for visual review:
//   corvan_screenshots <output folder>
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
#include "screens/track_list_paged.h"
#include "state/library_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/track_selection_controller.h"
#include "widgets/modal_layer.h"
#include "widgets/player_card.h"
#include "widgets/pressable.h"
#include "widgets/selection_bar.h"
#include "widgets/snack_bar.h"
#include "widgets/volume_control.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QEnterEvent>
#include <QLineEdit>
#include <QPushButton>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

void settle(int ms = 300)
{
    QTest::qWait(ms);
}

bool save(QWidget& widget, const QString& folder, const QString& name)
{
    const QString path = folder + u'/' + name + u".png"_s;
    if (!widget.grab().save(path)) {
        qWarning("cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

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
    bool ok = true;
    test::TestDirs dirs;
    test::FakeFolderPicker folderPicker;
    test::FakeTagReader tags;
    test::FakeAudioPlayer player;
    CorvanAudioHandler handler(player, nullptr);
    CompositionRoot root(
        test::platformWith(tags, &folderPicker), dirs.appSupportDirs(), CompositionOverrides {&handler});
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
    ok &= save(app, output, code + u"-home-empty"_s);

    root.routerProvider().push(routes::sync);
    settle();
    ok &= save(app, output, code + u"-settings"_s);

    root.routerProvider().go(routes::storageManage);
    settle();
    ok &= save(app, output, code + u"-storage-list"_s);

    auto* picker = qobject_cast<StoragePickerScreen*>(app.currentScreen());
    const auto rows = picker->findChildren<QWidget*>(u"storageRow"_s);
    for (int i : {0, 2}) {
        QContextMenuEvent press(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        QCoreApplication::sendEvent(rows.at(i), &press);
    }
    SnackBar::show(picker, AppLocalizations::of(picker).storageCannotCreateMetaFolder());
    settle();
    ok &= save(app, output, code + u"-storage-selection"_s);
    return ok;
}

// The home screen over a library with covers, a playing track and playlists, in every state worth seeing.
bool homeScreens(const QString& code, const QString& output, QSize size, const QString& suffix)
{
    bool ok = true;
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
    for (int p = 0; p < playlistNames.size(); ++p) {
        QList<qint64> ids;
        for (int i = p; i < tracks.size(); i += 3 + p) {
            ids.append(tracks.at(i).id);
        }
        QCoro::waitFor(library.createPlaylist(playlistNames.at(p), ids));
    }
    harness.play(tracks.at(2).title);
    harness.player.reportDuration(Milliseconds(tracks.at(2).durationMs.value_or(200000)));
    harness.player.reportPosition(Milliseconds(74000));
    settle(500);
    ok &= save(app, output, code + u"-home"_s + suffix);

    const auto& l10n = AppLocalizations::of(home);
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
    settle(600);
    ok &= save(app, output, code + u"-home-search"_s);
    QTest::keyClick(home->searchField(), Qt::Key_Escape);
    home->searchField()->clear();
    harness.root->searchQueryProvider().setText(QString());
    settle();

    // Track selection with its bar, then its dialogs and the sheet.
    TrackSelectionController& trackSelection = harness.root->trackSelectionProvider();
    trackSelection.setSelection({tracks.at(1).id, tracks.at(3).id, tracks.at(4).id});
    settle();
    ok &= save(app, output, code + u"-home-selection"_s);
    home->_confirmDeleteTracks();
    settle();
    ok &= save(app, output, code + u"-dialog-delete"_s);
    closeLayers(home);
    home->_showAddToPlaylistSheet();
    settle();
    ok &= save(app, output, code + u"-sheet-add"_s);
    closeLayers(home);
    home->findChild<SelectionBar*>()->button(u"addToPlaylistButton"_s)->click();
    settle(50);
    if (auto* row = home->findChild<Pressable*>(u"addToNewPlaylist"_s)) {
        row->onTap();
    }
    settle();
    QTest::keyClicks(QApplication::focusWidget(), u"Evening mix"_s);
    settle(100);
    ok &= save(app, output, code + u"-dialog-new-playlist"_s);
    closeLayers(home);
    trackSelection.clear();

    // Playlist selection with one playlist (Rename shows) and the rename dialog.
    PlaylistSelectionController& playlistSelection = harness.root->playlistSelectionProvider();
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
    QCoro::waitFor(harness.playback().playPlaylist(playlist));
    settle();
    home->playlistList()->onOpenPlaylist(playlist);
    settle(500);
    ok &= save(app, output, code + u"-overlay"_s);
    closeLayers(home);

    // The volume pop-up.
    VolumeControl* volume = home->playerCard()->volumeControl();
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), volume->mapToGlobal(QPointF(10, 10)));
    QCoreApplication::sendEvent(volume, &enter);
    settle();
    ok &= save(app, output, code + u"-volume"_s);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(volume, &leave);
    settle();

    // A sync notice over the screen.
    SyncState quota;
    quota.status = SyncStatus::quotaExceeded;
    quota.errorMessage = u"Daily upload limit reached (2 GB)."_s;
    quota.nextRetryAt = QDateTime(QDate(2026, 3, 5), QTime(9, 7));
    _showQuotaNotice(home, quota);
    settle(500);
    ok &= save(app, output, code + u"-notice"_s);

    // The drawer.
    for (QWidget* notice : home->findChildren<QWidget*>(u"syncTopNotice"_s)) {
        notice->hide();
    }
    home->settingsDrawer()->open();
    settle();
    ok &= save(app, output, code + u"-home-drawer"_s);
    home->settingsDrawer()->close();
    Q_UNUSED(l10n);
    return ok;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    if (argc < 2) {
        qWarning("usage: corvan_screenshots <output folder>");
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(output);
    bool ok = true;
    for (const Locale& locale : supportedLocales()) {
        const QString code = locale.languageCode();
        ok &= storageScreens(code, output);
        ok &= homeScreens(code, output, QSize(1100, 720), QString());
        ok &= homeScreens(code, output, QSize(900, 600), u"-900"_s);
    }
    return ok ? 0 : 1;
}
