// The home screen inside the whole application (offscreen, in-memory audio player): the keyboard model,
// the selection bars with their dialogs and sheet, notices, the drawer and the playlist overlay.
#include "test_support.h"
#include "ui_fixtures.h"

#include "core/async.h"
#include "l10n/app_localizations.h"
#include "routes.h"
#include "screens/home_screen.h"
#include "screens/playlist_list_paged.h"
#include "screens/playlist_overlay.h"
#include "screens/settings_drawer.h"
#include "screens/track_list_paged.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"
#include "state/track_selection_controller.h"
#include "widgets/modal_layer.h"
#include "widgets/pressable.h"
#include "widgets/scan_indicator.h"
#include "widgets/selection_bar.h"
#include "widgets/top_notice.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Returns the first layer that is not closing, or nullptr if there is none. A layer on its way out
// can still be a child of the screen, so without the isClosing() test a dismissed dialog could be
// taken for an open one.
ModalLayer* openDialog(HomeScreen* home)
{
    for (ModalLayer* layer : home->findChildren<ModalLayer*>()) {
        if (!layer->isClosing()) {
            return layer;
        }
    }
    return nullptr;
}

// Neither lookup is checked, so use it only for a button that the current selection puts on the
// bar.
QPushButton* barButton(HomeScreen* home, const QString& name)
{
    return home->findChild<SelectionBar*>()->button(name);
}

QStringList playlistNames(const LibraryController& library)
{
    QStringList names;
    for (const Playlist& playlist : library.state().playlists) {
        names.append(playlist.name);
    }
    return names;
}

// Runs the event loop until the coroutine finishes, so callers can read the new playlist from the
// library state straight afterwards. The screen may follow later, which is why tests that look at
// currentPlaylists() wait for it.
void createPlaylist(LibraryController& library, const QString& name, const QList<qint64>& ids)
{
    QCoro::waitFor(library.createPlaylist(name, ids));
}

// Calls the handler directly to get its result: true if the screen used the key, false if it
// leaves the key to others. QTest::keyClick would deliver the key but not report this.
bool keyUsed(
    HomeScreen* home, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {})
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    return home->_handleKeyEvent(&event);
}

}  // namespace

// Each test builds its own AppHarness, so no library, selection or playback state carries over.
// The number passed in is how many tracks the library starts with.
class TestHomeScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void typingStartsASearch()
    {
        test::AppHarness harness(12);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        QLineEdit* field = home->searchField();
        // The field must start without focus, or the next key would reach it directly and the
        // screen's own forwarding would go untested.
        QVERIFY(!field->hasFocus());
        QTest::keyClick(home, Qt::Key_M);
        QVERIFY(field->hasFocus());
        QCOMPARE(field->text(), u"m"_s);
        // The cursor has to stand behind the forwarded letter. At position 0, the following "id"
        // would give "idm" instead of "mid".
        QCOMPARE(field->cursorPosition(), 1);
        QCOMPARE(harness.root->searchQueryProvider().state(), u"m"_s);
        // Until the first results arrive the library stays (no empty flash, no lost position).
        QCOMPARE(home->currentTracks().size(), 12);
        // Once focused, the field takes the keys itself.
        QTest::keyClicks(field, u"id"_s);
        QCOMPARE(harness.root->searchQueryProvider().state(), u"mid"_s);
        // Escape leaves the field; typing again appends to the old text.
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!field->hasFocus());
        QTest::keyClick(home, Qt::Key_N);
        QCOMPARE(field->text(), u"midn"_s);
        // "mid" plus "n" leaves the cursor at 4. Had taking the focus selected the old text, the
        // next typed letter would replace it.
        QCOMPARE(field->cursorPosition(), 4);
        QTRY_COMPARE(field->cursorPosition(), 4);
        QCOMPARE(harness.root->searchQueryProvider().state(), u"midn"_s);
        // The results replace the list.
        QTRY_COMPARE(home->currentTracks().size(), 1);
        // Only one of the 12 titles matches "midn", so both the count and the title show that the
        // results, not the library, are listed.
        QCOMPARE(home->currentTracks().first().title, u"Midnight Drive"_s);
        // Clearing the text leaves the field and shows the library again.
        field->selectAll();
        // With everything selected, one Backspace empties the field in a single edit. The empty
        // text, not Escape, is what gives up the focus here.
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!field->hasFocus());
        QTRY_COMPARE(home->currentTracks().size(), 12);
        // A search that matches nothing empties the lists.
        QTest::keyClick(home, Qt::Key_Q);
        // The first key only moves the focus and enters "q". The rest goes to the field itself and
        // makes the query "qxzq".
        QTest::keyClicks(field, u"xzq"_s);
        QTRY_VERIFY(home->currentTracks().isEmpty());
        QVERIFY(home->currentPlaylists().isEmpty());
    }

    void scanShowsASmallIndicator()
    {
        test::AppHarness harness(3);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        auto* indicator = home->findChild<ScanIndicator*>();
        QVERIFY(!indicator->isScanning());
        // What the indicator shows after each change of the library state (the screen updates it first).
        QList<bool> shown;
        // Directly connected slots run in the order they were connected. The screen connected
        // first, so the lambda reads the indicator after it has been updated for the same change.
        connect(&harness.library(), &LibraryController::stateChanged, indicator,
            [&shown, indicator] { shown.append(indicator->isScanning()); });
        // Started without waiting, and only after the connection above exists, so the change to
        // scanning cannot be missed.
        runDetached(harness.library().scanIfNeeded(true), u"Scan failed: "_s);
        // Both conditions are needed. Before the scan begins isScanning is still false, so testing
        // it alone could end the wait before anything happened.
        QTRY_VERIFY(!shown.isEmpty() && !harness.library().state().isScanning);
        // A short scan can be over before the test looks, so the recorded values are checked: true
        // at some point, false at the end.
        QVERIFY(shown.contains(true));
        QCOMPARE(shown.last(), false);
        QVERIFY(!indicator->isScanning());
        // Checked with the scan over: the indicator keeps its height when idle instead of
        // collapsing to nothing.
        QCOMPARE(indicator->height(), ScanIndicator::thickness);
    }

    void escapeTwiceLeavesTheFieldThenPassesOn()
    {
        test::AppHarness harness(3);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        QTest::keyClick(home, Qt::Key_S);
        QVERIFY(home->searchField()->hasFocus());
        // The first Escape is used up by leaving the field, and the typed text stays. With the
        // field no longer focused the second returns false, so others can act on it.
        QVERIFY(keyUsed(home, Qt::Key_Escape));
        QVERIFY(!home->searchField()->hasFocus());
        QCOMPARE(home->searchField()->text(), u"s"_s);
        QVERIFY(!keyUsed(home, Qt::Key_Escape));
    }

    void spaceGoesIntoTheFieldButControlSpacePlays()
    {
        test::AppHarness harness(12);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        QTest::keyClick(home, Qt::Key_G);
        QLineEdit* field = home->searchField();
        QTest::keyClick(field, Qt::Key_Space);
        QCOMPARE(field->text(), u"g "_s);
        // The space went into the text, so the player must not have been started by it.
        QCOMPARE(harness.player.plays, 0);
        // Waits for the screen to catch up with the search before taking its first track. Both
        // sides are read again on each try, since results can still arrive.
        QTRY_COMPARE(
            home->currentTracks().size(), harness.root->searchResultsProvider().state().tracks.size());
        QTRY_VERIFY(!home->currentTracks().isEmpty());
        const Track first = home->currentTracks().first();
        // The field has the focus here, so this also shows that the shortcut gets past it without
        // adding a second space.
        QTest::keyClick(field, Qt::Key_Space, Qt::ControlModifier);
        QCOMPARE(field->text(), u"g "_s);
        QTRY_VERIFY(harness.playback().state().currentTrack.has_value());
        QCOMPARE(harness.playback().state().currentTrack->id, first.id);
        // The track comes from a filtered list, yet playback gets the scope of all tracks, not one
        // limited to the search.
        QCOMPARE(harness.playback().state().scope, PlaybackScope::allTracks());
        // Without the field focused, Space plays or pauses.
        QTest::keyClick(field, Qt::Key_Escape);
        // Playback must have started before Space is pressed, because Space toggles: pressed too
        // early, it would not be the pause expected next.
        QTRY_VERIFY(harness.playback().state().isPlaying);
        QTest::keyClick(home, Qt::Key_Space);
        QTRY_VERIFY(!harness.playback().state().isPlaying);
        QTest::keyClick(home, Qt::Key_Space);
        QTRY_VERIFY(harness.playback().state().isPlaying);
    }

    void focusMovesThroughAndBetweenColumns()
    {
        test::AppHarness harness(3);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        // The track column starts with the focus on row 0. An index of -1 means that the list
        // shows no keyboard focus, as the playlist column does here.
        QCOMPARE(home->trackList()->focusedIndex(), 0);
        QCOMPARE(home->playlistList()->focusedIndex(), -1);
        // No playlists: Control+L keeps the track column.
        QTest::keyClick(home, Qt::Key_L, Qt::ControlModifier);
        QCOMPARE(home->activeColumn(), HomeScreen::Column::tracks);
        QCOMPARE(home->trackList()->focusedIndex(), 0);
        // Control+J stops at the last track.
        for (int i = 0; i < 5; ++i) {
            // Five presses on three tracks go 0, 1, 2, 2, 2: the focus neither wraps round nor
            // runs past the end.
            QTest::keyClick(home, Qt::Key_J, Qt::ControlModifier);
        }
        QCOMPARE(home->focusedTrackIndex(), 2);
        // The arrow keys with Control do the same as the letters, Up moving back from 2 to 1.
        QTest::keyClick(home, Qt::Key_Up, Qt::ControlModifier);
        QCOMPARE(home->trackList()->focusedIndex(), 1);

        const QList<Track> tracks = harness.library().state().tracks;
        createPlaylist(harness.library(), u"One"_s, {tracks.at(0).id});
        createPlaylist(harness.library(), u"Two"_s, {tracks.at(1).id, tracks.at(2).id});
        // The playlists reach the screen after the library has them. Moving right before that
        // would keep the track column, as it did above with no playlists.
        QTRY_COMPARE(home->currentPlaylists().size(), 2);
        QTest::keyClick(home, Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(home->activeColumn(), HomeScreen::Column::playlists);
        QCOMPARE(home->playlistList()->focusedIndex(), 0);
        // The track list drops its visible focus when the other column becomes active, so just one
        // column shows one at a time.
        QCOMPARE(home->trackList()->focusedIndex(), -1);
        QTest::keyClick(home, Qt::Key_J, Qt::ControlModifier);
        QTest::keyClick(home, Qt::Key_J, Qt::ControlModifier);
        // Two presses from row 0 on two playlists go 1, 1, stopping at the end as in the track
        // column.
        QCOMPARE(home->playlistList()->focusedIndex(), 1);
        // Control+Space plays the focused playlist.
        QTest::keyClick(home, Qt::Key_Space, Qt::ControlModifier);
        // Read from the displayed list at the focused row, so the check does not depend on the
        // order in which the playlists were created.
        const qint64 playlistId = home->currentPlaylists().at(1).id;
        QTRY_COMPARE(harness.playback().state().scope, PlaybackScope::forPlaylist(playlistId));
        QTest::keyClick(home, Qt::Key_H, Qt::ControlModifier);
        QCOMPARE(home->activeColumn(), HomeScreen::Column::tracks);
        // Row 1 comes back, the row focused before the switch, so the screen remembers the
        // position while the list itself reports -1.
        QCOMPARE(home->trackList()->focusedIndex(), 1);
        QCOMPARE(home->playlistList()->focusedIndex(), -1);
    }

    void controlShortcutsRepeatAndFind()
    {
        test::AppHarness harness(3);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        QVERIFY(harness.play(harness.trackAt(0).title));
        QCOMPARE(harness.playback().state().repeatMode, RepeatMode::all);
        QTest::keyClick(home, Qt::Key_R, Qt::ControlModifier);
        // From all, one press gives one, and the next press below returns to all.
        QTRY_COMPARE(harness.playback().state().repeatMode, RepeatMode::one);
        // By position: a Russian layout gives "к" on the R key.
        QKeyEvent cyrillic(QEvent::KeyPress, 0x41a, Qt::ControlModifier, 27, 0, 0, u"к"_s);
        QVERIFY(home->_handleKeyEvent(&cyrillic));
        QTRY_COMPARE(harness.playback().state().repeatMode, RepeatMode::all);
        home->searchField()->setText(u"old"_s);
        QTest::keyClick(home, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(home->searchField()->hasFocus());
        // The old text is selected, so typing after Control+F replaces it instead of adding to it.
        QCOMPARE(home->searchField()->selectedText(), u"old"_s);
        // Control+J leaves the field and moves the focus.
        QTest::keyClick(home->searchField(), Qt::Key_J, Qt::ControlModifier);
        QVERIFY(!home->searchField()->hasFocus());
        // The focus was on row 0 and is now on 1, so a single press both leaves the field and
        // moves.
        QCOMPARE(home->focusedTrackIndex(), 1);
        // Keys of other fields and unknown shortcuts are left alone.
        QVERIFY(!keyUsed(home, Qt::Key_Q, Qt::ControlModifier));
        QVERIFY(!keyUsed(home, Qt::Key_Tab));
    }

    void selectionBarsAndDeleting()
    {
        test::AppHarness harness(6);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        LibraryController& library = harness.library();
        const QList<Track> tracks = library.state().tracks;
        auto* bar = home->findChild<SelectionBar*>();
        QVERIFY(!bar->isVisible());

        // Deleting tracks asks first.
        harness.root->trackSelectionProvider().setSelection({tracks.at(0).id, tracks.at(1).id});
        // Checked without waiting: the bar follows the selection at once.
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->countText(), u"2 selected"_s);
        QCOMPARE(bar->buttonNames(),
            (QStringList {u"addToPlaylistButton"_s, u"deleteButton"_s, u"cancelButton"_s}));
        barButton(home, u"deleteButton"_s)->click();
        ModalLayer* dialog = openDialog(home);
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel*>(u"dialogTitle"_s)->text(), u"Delete tracks?"_s);
        QCOMPARE(dialog->findChild<QLabel*>(u"dialogBody"_s)->text(),
            u"Tracks will be removed from all playlists and deleted from storage."_s);
        dialog->findChild<QPushButton*>(u"dialogCancel"_s)->click();
        // The dismissed layer no longer counts as open. Cancelling deletes nothing and keeps the
        // selection, so the same button can be pressed again below.
        QVERIFY(!openDialog(home));
        QCOMPARE(library.state().tracks.size(), 6);
        QVERIFY(harness.root->trackSelectionProvider().state().selectionMode);
        barButton(home, u"deleteButton"_s)->click();
        openDialog(home)->findChild<QPushButton*>(u"dialogConfirm"_s)->click();
        // Six tracks minus the two selected leaves four. Unlike cancelling, a completed deletion
        // also ends the selection mode.
        QTRY_COMPARE(library.state().tracks.size(), 4);
        QVERIFY(!harness.root->trackSelectionProvider().state().selectionMode);
        QVERIFY(!bar->isVisible());

        // Playlists: Rename only for exactly one; deleting asks nothing.
        createPlaylist(library, u"A"_s, {});
        createPlaylist(library, u"B"_s, {});
        createPlaylist(library, u"C"_s, {});
        // A copy, so the ids used for selecting stay the same while the library's own list
        // changes.
        const QList<Playlist> playlists = library.state().playlists;
        PlaylistSelectionController& selection = harness.root->playlistSelectionProvider();
        selection.startSelection(playlists.at(0).id);
        // With one playlist selected Rename is offered. Selecting a second removes it, as a name
        // can be given to one playlist only.
        QCOMPARE(bar->buttonNames(), (QStringList {u"deleteButton"_s, u"renameButton"_s, u"cancelButton"_s}));
        selection.toggle(playlists.at(1).id);
        QCOMPARE(bar->countText(), u"2 selected"_s);
        QCOMPARE(bar->buttonNames(), (QStringList {u"deleteButton"_s, u"cancelButton"_s}));
        barButton(home, u"deleteButton"_s)->click();
        QVERIFY(!openDialog(home));
        // Three playlists minus the two selected leaves one, without a dialog in between.
        QTRY_COMPARE(library.state().playlists.size(), 1);
        QVERIFY(!selection.state().selectionMode);

        // Cancel clears the selection; a track selection replaces a playlist selection.
        selection.startSelection(library.state().playlists.at(0).id);
        barButton(home, u"cancelButton"_s)->click();
        QVERIFY(!selection.state().selectionMode);
        QVERIFY(!bar->isVisible());
    }

    void renamingToBlanksChangesNothing()
    {
        test::AppHarness harness(2);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        LibraryController& library = harness.library();
        createPlaylist(library, u"Road trip"_s, {});
        PlaylistSelectionController& selection = harness.root->playlistSelectionProvider();
        selection.startSelection(library.state().playlists.at(0).id);
        barButton(home, u"renameButton"_s)->click();
        ModalLayer* dialog = openDialog(home);
        QVERIFY(dialog);
        auto* field = dialog->findChild<QLineEdit*>(u"dialogField"_s);
        QCOMPARE(field->text(), u"Road trip"_s);
        QCOMPARE(field->placeholderText(), u"Playlist name"_s);
        // The field has the focus as soon as the dialog opens, so the name can be edited without a
        // click.
        QVERIFY(field->hasFocus());
        // Blanks count as no name: the dialog closes, but the playlist keeps its name and stays
        // selected. The selection is what allows the next rename to start without selecting again.
        field->setText(u"   "_s);
        dialog->findChild<QPushButton*>(u"dialogConfirm"_s)->click();
        QVERIFY(!openDialog(home));
        QCOMPARE(playlistNames(library), QStringList {u"Road trip"_s});
        QVERIFY(selection.state().selectionMode);

        barButton(home, u"renameButton"_s)->click();
        // Fetched again from the dialog now open, because the earlier pointer belongs to the one
        // that was dismissed.
        field = openDialog(home)->findChild<QLineEdit*>(u"dialogField"_s);
        field->setText(u"  Long drive "_s);
        // Return confirms just as the button does. The outer blanks are cut off and the inner one
        // stays, so "  Long drive " becomes "Long drive".
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_COMPARE(playlistNames(library), QStringList {u"Long drive"_s});
        QVERIFY(!selection.state().selectionMode);
    }

    void addingToPlaylists()
    {
        test::AppHarness harness(4);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        LibraryController& library = harness.library();
        const QList<Track> tracks = library.state().tracks;
        TrackSelectionController& selection = harness.root->trackSelectionProvider();
        selection.setSelection({tracks.at(2).id, tracks.at(0).id});

        barButton(home, u"addToPlaylistButton"_s)->click();
        ModalLayer* sheet = openDialog(home);
        QVERIFY(sheet);
        QCOMPARE(sheet->kind(), ModalLayer::Kind::sheet);
        QCOMPARE(sheet->findChild<QLabel*>(u"noPlaylistsYet"_s)->text(), u"No playlists yet."_s);
        // Calls the row's handler directly, so the test does not depend on the sheet having
        // finished moving into place.
        sheet->findChild<Pressable*>(u"addToNewPlaylist"_s)->onTap();
        ModalLayer* dialog = openDialog(home);
        // The sheet has given way to the dialog. If it were still open, openDialog() could return
        // it here and the field lookup below would fail.
        QVERIFY(dialog && dialog != sheet);
        QCOMPARE(dialog->findChild<QLabel*>(u"dialogTitle"_s)->text(), u"New playlist"_s);
        auto* field = dialog->findChild<QLineEdit*>(u"dialogField"_s);
        QVERIFY(field->hasFocus());
        QTest::keyClicks(field, u" Evening "_s);
        dialog->findChild<QPushButton*>(u"dialogConfirm"_s)->click();
        QTRY_COMPARE(playlistNames(library), QStringList {u"Evening"_s});
        // Both selected tracks went into the new playlist in the same step that created it.
        QCOMPARE(library.state().playlists.at(0).entries.size(), 2);
        QVERIFY(!selection.state().selectionMode);

        // An existing playlist from the sheet.
        selection.setSelection({tracks.at(3).id});
        barButton(home, u"addToPlaylistButton"_s)->click();
        const auto rows = openDialog(home)->findChildren<Pressable*>(u"sheetPlaylist"_s);
        QCOMPARE(rows.size(), 1);
        rows.first()->onTap();
        // The two entries from before plus the one track added now make three. Choosing a playlist
        // also closes the sheet and ends the selection.
        QTRY_COMPARE(library.state().playlists.at(0).entries.size(), 3);
        QVERIFY(!selection.state().selectionMode);
        QVERIFY(!openDialog(home));
    }

    void aSecondNoticeReplacesTheFirst()
    {
        test::AppHarness harness(1);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        SyncState quota;
        quota.status = SyncStatus::quotaExceeded;
        // Given a list inside the screen, yet the notice is then found through the screen: the
        // widget passed in only serves to find where it belongs.
        _showQuotaNotice(home->trackList(), quota);
        // A QPointer turns null when the notice is destroyed, which the wait below relies on. A
        // plain pointer would be left dangling.
        QPointer<TopNotice> first = TopNotice::current(home);
        QVERIFY(first);
        QCOMPARE(first->text(), u"Sync limits exceeded."_s);
        QCOMPARE(first->accent(), QColor(quotaNoticeAccent));
        _showUnrecoverableNotice(home->trackList());
        TopNotice* second = TopNotice::current(home);
        // The new notice is the current one at once, even while the first may still be on its way
        // out.
        QVERIFY(second && second != first);
        QCOMPARE(second->text(),
            u"This track cannot be restored because no device was found where it was saved."_s);
        QCOMPARE(second->accent(), QColor(unrecoverableNoticeAccent));
        QTRY_VERIFY(first.isNull());
        // Counted only after the first has been destroyed, since until then both could be children
        // of the screen.
        QCOMPARE(home->findChildren<TopNotice*>().size(), 1);
        // Its own four-second timer runs from its own start.
        QVERIFY(second->hideTimer().isActive());
        QCOMPARE(second->hideTimer().interval(), TopNotice::visibleMs);
        // 12 units from the sides, 10 below the top once in place.
        QTRY_COMPARE(second->geometry().top(), TopNotice::topMargin);
        QCOMPARE(second->geometry().left(), 12);
        // QRect::right() is the last pixel inside, so a margin of 12 gives width minus 13. In a
        // screen 1100 wide the notice covers 12 to 1087, leaving 1088 to 1099 free.
        QCOMPARE(second->geometry().right(), home->width() - 13);
        QTest::mouseClick(second, Qt::LeftButton);
        // A click dismisses it without waiting for the timer.
        QVERIFY(!TopNotice::current(home));
    }

    void drawerNavigationAndStorageLoss()
    {
        test::AppHarness harness(1);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        SettingsDrawer* drawer = home->settingsDrawer();
        auto* account = drawer->findChild<QWidget*>(u"accountAndSyncItem"_s);
        // The text before any snapshot is set: not logged in, and sync disabled.
        QCOMPARE(account->property("subtitle").toString(), u"Log in • Disabled"_s);
        AccountSyncSnapshot snapshot;
        snapshot.auth.status = AuthStatus::loggedIn;
        snapshot.auth.email = u"ann@example.com"_s;
        snapshot.sync.status = SyncStatus::upToDate;
        // The snapshot is handed straight to the screen, so the drawer's text can be checked
        // without a real account. The email then takes the place of the login hint.
        home->setAccountSync(snapshot);
        QCOMPARE(account->property("subtitle").toString(), u"ann@example.com • Up to date"_s);

        QTest::mouseClick(home->findChild<QWidget*>(u"menuButton"_s), Qt::LeftButton);
        QVERIFY(drawer->isOpen());
        // Keys go to the drawer while it is open, not to the screen.
        QTest::keyClick(drawer, Qt::Key_A);
        QVERIFY(!home->searchField()->hasFocus());
        QTest::mouseClick(account, Qt::LeftButton);
        QCOMPARE(harness.root->routerProvider().stack(), (QStringList {routes::home, routes::sync}));
        harness.root->routerProvider().pop();
        // The pointer comparison shows that going back uncovers the existing home screen rather
        // than building a new one.
        QTRY_COMPARE(harness.app->currentScreen(), home);

        // When the selected storage goes away the screen goes to the picker.
        QCoro::waitFor(harness.root->storageControllerProvider().forgetStorages({harness.music}));
        QTRY_COMPARE(harness.root->routerProvider().location(), routes::storage);
    }

    void searchResultsStartAgainAtFifteenRows()
    {
        test::AppHarness harness(60);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        TrackListPaged* list = home->trackList();
        // The row height has no value until it has been measured. Scrolling and row arithmetic
        // need it, so tests that do either wait for it first.
        QTRY_VERIFY(list->itemExtent().has_value());
        QCOMPARE(list->builtRowCount(), 15);
        list->jumpTo(list->maxScrollOffset());
        // Jumping to the end raises the number of built rows from 15 to all 60. This sets up the
        // state that a search has to reset.
        QCOMPARE(list->builtRowCount(), 60);
        QTest::keyClick(home, Qt::Key_E);
        const SearchResultsController& results = harness.root->searchResultsProvider();
        // Compares the underlying data, not the contents, so it becomes true only when the screen
        // shows the very list that the search produced.
        QTRY_VERIFY(!results.state().tracks.isEmpty()
            && home->currentTracks().sharesDataWith(results.state().tracks));
        // Without more than 15 matches, the next check would pass just because the list is short.
        QVERIFY(home->currentTracks().size() > 15);
        QCOMPARE(list->builtRowCount(), 15);
        // The offset was at the end of 60 rows. Keeping it would start the new results somewhere
        // in the middle.
        QCOMPARE(list->scrollOffset(), 0.0);
    }

    void selectionBarKeepsRowsUnderThePointer()
    {
        test::AppHarness harness(60);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        TrackListPaged* list = home->trackList();
        QTRY_VERIFY(list->itemExtent().has_value());
        // The scroll to the keyboard focus (row 0) runs after the first frame with a known row height.
        list->repaint();
        QCoreApplication::processEvents();
        // An animation still running would move the list after jumpTo() and spoil the offset
        // recorded below.
        QTRY_VERIFY(!list->isScrollAnimating());
        // Half a row of offset puts the press mid-row, away from rounding trouble. With rows 48
        // high the offset is 168 and the press is at 96, so (96 + 168) / 48 = 5.5 and the row is
        // 5.
        list->jumpTo(3.5 * *list->itemExtent());
        const qreal offset = list->scrollOffset();
        const QPoint press(100, int(2 * *list->itemExtent()));
        // Taken before the list moves. The pointer stays at this screen position, while its
        // position within the list changes once the bar appears.
        const QPoint pressOnScreen = list->mapToGlobal(press);
        const int row = int((press.y() + offset) / *list->itemExtent());
        const QList<Track> tracks = home->currentTracks().toList();

        // Sent by hand without a release, so the button stays down. No move follows either:
        // holding still is enough to select the row and begin the drag.
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(press), QPointF(pressOnScreen), Qt::LeftButton,
            Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &down);
        QTRY_VERIFY(list->isDragging());
        QVERIFY(home->findChild<SelectionBar*>()->isVisible());
        // The bar moved the list down; the pressed row is still under the pointer and nothing scrolls by
        // itself.
        QVERIFY(list->mapToGlobal(QPoint(0, 0)).y() > pressOnScreen.y() - press.y());
        const QPoint now = list->mapFromGlobal(pressOnScreen);
        // The offset has to grow by as much as the list moved. With rows 48 high and a bar of 56,
        // the pointer is at 40 and the offset at 224, so (40 + 224) / 48 is still 5.5, row 5.
        QCOMPARE(int((now.y() + list->scrollOffset()) / *list->itemExtent()), row);
        QVERIFY(!list->autoScrollTimer().isActive());
        QCOMPARE(
            harness.root->trackSelectionProvider().state().selectedIds, QList<qint64> {tracks.at(row).id});
        // Ends the drag at the same screen point, given in the list's new coordinates. NoButton
        // states that nothing is held any more.
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(now), QPointF(pressOnScreen), Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &up);

        // Ending the selection moves the list back up, and its rows with it.
        harness.root->trackSelectionProvider().clear();
        QVERIFY(!home->findChild<SelectionBar*>()->isVisible());
        // The offset is exactly the one from before the press, so showing and hiding the bar
        // leaves no drift.
        QCOMPARE(list->scrollOffset(), offset);
    }

    void overlayOfAPlaylistWithoutTracks()
    {
        test::AppHarness harness(2);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        // Entries whose tracks no longer exist on this device (as sync can leave them).
        createPlaylist(harness.library(), u"Gone"_s, {9001, 9002});
        QTRY_COMPARE(home->currentPlaylists().size(), 1);
        const Playlist playlist = home->currentPlaylists().first();
        QCOMPARE(playlist.entries.size(), 2);
        // The count comes from the entries, so it says 2 although neither track exists here. The
        // overlay lists only tracks it can find, hence its empty text.
        QCOMPARE(AppLocalizations::of(home).playlistTracksCount(int(playlist.entries.size())), u"2 tracks"_s);
        // Runs the callback that opens the overlay, so the test needs no position of a playlist
        // row.
        home->playlistList()->onOpenPlaylist(playlist);
        auto* overlay = home->findChild<PlaylistOverlay*>();
        QVERIFY(overlay);
        QCOMPARE(overlay->title(), u"Gone"_s);
        QVERIFY(overlay->showsEmptyText());
        QCOMPARE(overlay->findChild<QLabel*>(u"playlistOverlayEmpty"_s)->text(), u"No tracks in playlist."_s);
    }

    void overlayPlaysAndRemovesWhileOpen()
    {
        test::AppHarness harness(5);
        HomeScreen* home = harness.home();
        QVERIFY(home);
        LibraryController& library = harness.library();
        const QList<Track> tracks = library.state().tracks;
        createPlaylist(library, u"Mix"_s, {tracks.at(0).id, tracks.at(1).id, tracks.at(2).id});
        QTRY_COMPARE(home->currentPlaylists().size(), 1);
        const Playlist playlist = home->currentPlaylists().first();
        home->playlistList()->onOpenPlaylist(playlist);
        auto* overlay = home->findChild<PlaylistOverlay*>();
        QVERIFY(overlay);
        PlaylistOverlayList* rows = overlay->list();
        QTRY_VERIFY(rows->itemExtent().has_value());
        QCOMPARE(rows->tracks().size(), 3);

        // A row plays in the playlist's scope and closes the sheet.
        const Track chosen = rows->tracks().at(1);
        // The row rectangle depends on the row height, so the wait for it has to come before this
        // click.
        QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier, rows->rowRect(1).center());
        QTRY_VERIFY(harness.playback().state().isPlaying);
        QCOMPARE(harness.playback().state().scope, PlaybackScope::forPlaylist(playlist.id));
        QCOMPARE(harness.playback().state().currentTrack->id, chosen.id);
        // The overlay must be gone before the next one opens, or findChild could return the old
        // one.
        QTRY_VERIFY(!home->findChild<PlaylistOverlay*>());
        // The playlist's own row is marked as current because playback runs in its scope.
        QVERIFY(home->playlistList()->isRowCurrent(0));

        // Removing the playing track from the open overlay: the row goes, the sheet stays, playback goes on.
        home->playlistList()->onOpenPlaylist(playlist);
        overlay = home->findChild<PlaylistOverlay*>();
        // Both pointers are fetched again, since the first overlay and its list no longer exist.
        rows = overlay->list();
        QTRY_VERIFY(rows->itemExtent().has_value());
        QVERIFY(rows->isRowCurrent(1));
        // Recorded before the removal. An unchanged count afterwards shows that the player was not
        // made to load anything again, which could interrupt the sound.
        const int loadsBefore = harness.player.loads;
        QTest::mouseClick(rows, Qt::LeftButton, Qt::NoModifier,
            PlaylistOverlayList::deleteButtonRect(rows->rowRect(1)).center());
        QTRY_COMPARE(rows->tracks().size(), 2);
        // The same overlay object is still there, so removing a row refreshes it in place, whereas
        // playing a row closes it.
        QCOMPARE(home->findChild<PlaylistOverlay*>(), overlay);
        QCOMPARE(library.state().playlists.at(0).entries.size(), 2);
        QVERIFY(harness.playback().state().isPlaying);
        // The track stays current although the playlist no longer contains it.
        QCOMPARE(harness.playback().state().currentTrack->id, chosen.id);
        QCOMPARE(harness.player.loads, loadsBefore);

        // While open it follows playback: the engine moving on moves the current mark.
        const int nextIndex = int(harness.playback().state().currentIndex) + 1;
        // Read before advancing, while currentIndex still refers to the removed track. The queue
        // must have an entry after it, as at() does not accept an index past the end.
        const qint64 nextId = harness.playback().state().queueIds.at(nextIndex);
        // Moves the fake player on by itself, with no command from the app, the way a track change
        // at the end of a song happens.
        harness.player.advanceTo(nextIndex);
        QTRY_COMPARE(harness.playback().state().currentTrack->id, nextId);
        // The row is found by id, because with an entry removed the rows of the overlay need not
        // line up with positions in the queue.
        const qsizetype row = std::find_if(rows->tracks().cbegin(), rows->tracks().cend(),
                                  [&](const Track& t) { return t.id == nextId; })
            - rows->tracks().cbegin();
        QTRY_VERIFY(rows->isRowCurrent(int(row)));
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestHomeScreen)
#include "test_home_screen.moc"
