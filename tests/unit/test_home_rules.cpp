// The pure rules of the home screen: selection holders, sync markers and notices, the drawer's account
// line, time format, index clamping, physical keys, the pulse value and the auto-scroll speed.
#include "test_support.h"

#include "l10n/app_localizations.h"
#include "screens/home_screen.h"
#include "screens/home_sync.h"
#include "screens/playlist_overlay.h"
#include "screens/track_list_paged.h"
#include "state/playlist_selection_controller.h"
#include "state/track_selection_controller.h"
#include "widgets/artwork_thumb.h"
#include "widgets/player_card.h"
#include "widgets/pulse_highlight.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QVariantAnimation>

using namespace Qt::StringLiterals;

namespace corvan {

// Qt Test prints a failed QCOMPARE through toString, found by argument-dependent lookup. The
// overloads therefore sit directly in corvan beside the compared types; inside the unnamed
// namespace below, that lookup would miss them and a failure would show no values.
inline char* toString(const TrackSelectionState& state)
{
    // Qt Test frees the returned text with delete[], which matches the new[] inside qstrdup. The
    // copy is also needed because the temporary byte array dies at the end of this statement.
    return qstrdup(describe(state).toUtf8().constData());
}
inline char* toString(const PlaylistSelectionState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

// Two characters repeated 32 times give the 64 that a content id must have to count. It is in
// lower case, the form in which ids are compared.
const QString kHash = u"ab"_s.repeated(32);

// With the defaults the track has no local file and no content id, so each test states only what
// it depends on.
Track trackAt(const QString& path, bool hasLocalFile = false, std::optional<QString> content = std::nullopt)
{
    Track track;
    track.id = 1;
    track.path = path;
    track.hasLocalFile = hasLocalFile;
    track.contentSha256 = std::move(content);
    return track;
}

// Passing std::nullopt gives an account that is signed in but has no address.
AuthState signedIn(std::optional<QString> email = u"ann@example.com"_s)
{
    AuthState auth;
    auth.status = AuthStatus::loggedIn;
    auth.email = std::move(email);
    return auth;
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot of the same name then runs once per row, so column names and types must match the
// QFETCH lines exactly.
class TestHomeRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // One controller is carried through all the steps, so each expected state builds on the one
    // before it and the steps cannot be reordered.
    void trackSelectionOperations()
    {
        TrackSelectionController selection;
        // The spy has to exist before the first change. Only the difference in its count at the
        // end is checked, not the total.
        QSignalSpy changes(&selection, &TrackSelectionController::stateChanged);
        selection.startSelection(4);
        QCOMPARE(selection.state(), (TrackSelectionState {true, {4}}));
        selection.toggle(7);
        selection.toggle(2);
        QCOMPARE(selection.state(), (TrackSelectionState {true, {4, 7, 2}}));
        // Toggling works both ways: 7 and 2 were absent and got added, while 4 is present and gets
        // removed.
        selection.toggle(4);
        QCOMPARE(selection.state(), (TrackSelectionState {true, {7, 2}}));
        // Duplicates collapse, so 9, 9, 1, 9 leaves just 9 and 1. It also replaces the earlier 7
        // and 2 instead of adding to them.
        selection.setSelection({9, 9, 1, 9});
        QCOMPARE(selection.state(), (TrackSelectionState {true, {9, 1}}));
        // The last id toggled off ends selection mode; an empty set does the same.
        selection.toggle(9);
        selection.toggle(1);
        QCOMPARE(selection.state(), TrackSelectionState {});
        selection.setSelection({3});
        selection.setSelection({});
        QCOMPARE(selection.state(), TrackSelectionState {});
        selection.startSelection(5);
        selection.clear();
        QCOMPARE(selection.state(), TrackSelectionState {});
        // Replacing a state with an equal one notifies nobody.
        const qsizetype before = changes.size();
        // The state is already empty after the clear above, so this second clear must leave the
        // signal count where it was.
        selection.clear();
        QCOMPARE(changes.size(), before);
    }

    void playlistSelectionOperations()
    {
        PlaylistSelectionController selection;
        selection.startSelection(2);
        selection.toggle(5);
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {2, 5}}));
        // Starting again while a selection is active discards 2 and 5 and begins anew with 8.
        selection.startSelection(8);
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {8}}));
        selection.toggle(8);
        QCOMPARE(selection.state(), PlaylistSelectionState {});
    }

    // The enum travels through the table as an int and is cast back in the test.
    void quotaBlock_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("retryInSeconds");  // 0: no retry time
        QTest::addColumn<bool>("blocked");
        QTest::newRow("quota without retry time") << int(SyncStatus::quotaExceeded) << 0 << true;
        QTest::newRow("quota until later") << int(SyncStatus::quotaExceeded) << 60 << true;
        // The retry time lies one minute before now, so the block has run out even though the
        // status still says quotaExceeded.
        QTest::newRow("quota already over") << int(SyncStatus::quotaExceeded) << -60 << false;
        // A retry time in the future does not block by itself; the status must be quotaExceeded as
        // well.
        QTest::newRow("error") << int(SyncStatus::error) << 60 << false;
        QTest::newRow("up to date") << int(SyncStatus::upToDate) << 0 << false;
    }
    void quotaBlock()
    {
        QFETCH(int, status);
        QFETCH(int, retryInSeconds);
        QFETCH(bool, blocked);
        // The current time is a fixed argument and not read from the clock, so rows such as 60
        // seconds ahead give the same answer on each run.
        const QDateTime now(QDate(2026, 3, 5), QTime(9, 0));
        SyncState sync;
        sync.status = SyncStatus(status);
        // Zero means the field stays unset, and a quota without a retry time blocks with no end. A
        // retry time exactly equal to now therefore cannot be written as a row here.
        if (retryInSeconds != 0) {
            sync.nextRetryAt = now.addSecs(retryInSeconds);
        }
        QCOMPARE(_isSyncQuotaBlocked(sync, now), blocked);
    }

    // Starts from the one combination that works, then takes away one condition at a time: the
    // account, the link, and finally the storage itself.
    void syncPossibleNeedsAccountAndLink()
    {
        const StorageInfo linked = test::storage(u"S"_s, u"/m"_s, u"vault"_s);
        QVERIFY(_isSyncPossible(signedIn(), linked));
        QVERIFY(!_isSyncPossible(AuthState {}, linked));
        QVERIFY(!_isSyncPossible(signedIn(), test::storage(u"S"_s, u"/m"_s)));
        // A link value that is present but null counts the same as one that was never given.
        QVERIFY(!_isSyncPossible(signedIn(), test::storage(u"S"_s, u"/m"_s, QString())));
        QVERIFY(!_isSyncPossible(signedIn(), std::nullopt));
    }

    // The two expected columns are independent answers from two functions, so a row may have both
    // true. Choosing a single marker is the job of _trackSyncMarkers, tested further down.
    void trackMarkers_data()
    {
        QTest::addColumn<QString>("path");  // "<music>" stands for the storage folder
        QTest::addColumn<bool>("hasStorage");
        QTest::addColumn<bool>("hasLocalFile");
        QTest::addColumn<bool>("syncPossible");
        QTest::addColumn<bool>("inUnrecoverableSet");
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<bool>("unrecoverable");
        // The content id is in the unrecoverable set, yet neither marker shows, because a file
        // found on disk outweighs the set.
        QTest::newRow("present file") << u"here.mp3"_s << true << false << true << true << false << false;
        QTest::newRow("present by absolute path")
            << u"<music>/here.mp3"_s << true << false << true << false << false << false;
        QTest::newRow("missing file") << u"gone.mp3"_s << true << false << true << false << true << false;
        QTest::newRow("missing, sync not possible")
            << u"gone.mp3"_s << true << false << false << false << false << false;
        // The track's own flag is enough to suppress both markers, even though the file is not on
        // disk and its id is in the set.
        QTest::newRow("missing but marked local")
            << u"gone.mp3"_s << true << true << true << true << false << false;
        QTest::newRow("missing and unrecoverable")
            << u"gone.mp3"_s << true << false << true << true << true << true;
        // The unrecoverable answer does not depend on whether sync is possible; only the
        // in-progress answer does.
        QTest::newRow("unrecoverable without sync")
            << u"gone.mp3"_s << true << false << false << true << false << true;
        // The file here.mp3 does exist, but without a storage folder its relative path leads
        // nowhere, so the track counts as missing.
        QTest::newRow("no storage path") << u"here.mp3"_s << false << false << true << false << true << false;
        // A content location is not found as a file in the folder, so without the local flag the
        // track is treated as missing.
        QTest::newRow("content location")
            << u"content://media/1"_s << true << false << true << false << true << false;
    }
    void trackMarkers()
    {
        QFETCH(QString, path);
        QFETCH(bool, hasStorage);
        QFETCH(bool, hasLocalFile);
        QFETCH(bool, syncPossible);
        QFETCH(bool, inUnrecoverableSet);
        QFETCH(bool, inProgress);
        QFETCH(bool, unrecoverable);
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        // Only here.mp3 is created. Rows that use gone.mp3 rely on nothing else being written to
        // this folder.
        test::writeFile(music + u"/here.mp3"_s, "audio");
        // The folder's real path is known only at run time, so the row holds a placeholder that is
        // filled in here.
        path.replace(u"<music>"_s, music);
        // The content id is compared trimmed and in lower case.
        const Track track = trackAt(path, hasLocalFile, u"  "_s + kHash.toUpper() + u" "_s);
        SyncState sync;
        if (inUnrecoverableSet) {
            sync.unrecoverableContentHashes.insert(kHash);
        }
        const std::optional<QString> storagePath = hasStorage ? std::optional(music) : std::nullopt;
        QCOMPARE(_isTrackSyncInProgress(storagePath, syncPossible, track), inProgress);
        QCOMPARE(_isTrackSyncUnrecoverable(storagePath, sync, track), unrecoverable);
    }

    // The same missing track is checked three times while conditions pile up: in progress at
    // first, then the quota marker replaces it, then the unrecoverable one replaces that. Exactly
    // one flag is set each time.
    void oneMarkerAtMostWithUnrecoverableFirst()
    {
        const std::optional<QString> storagePath = u"/nowhere"_s;
        const QDateTime now(QDate(2026, 3, 5), QTime(9, 0));
        SyncState quota;
        quota.status = SyncStatus::quotaExceeded;
        const Track missing = trackAt(u"gone.mp3"_s, false, kHash);
        QCOMPARE(_trackSyncMarkers(storagePath, true, SyncState {}, missing, now),
            (TrackSyncMarkers {true, false, false}));
        QCOMPARE(_trackSyncMarkers(storagePath, true, quota, missing, now),
            (TrackSyncMarkers {false, true, false}));
        // The quota status stays in place, so this step proves that unrecoverable wins over quota
        // and not merely over in progress.
        quota.unrecoverableContentHashes.insert(kHash);
        QCOMPARE(_trackSyncMarkers(storagePath, true, quota, missing, now),
            (TrackSyncMarkers {false, false, true}));
        // A content id that is not 64 characters never counts as unrecoverable.
        SyncState shortIds;
        // The set and the track hold the same short id, so a plain lookup would match; only the
        // length rule can turn it down.
        shortIds.unrecoverableContentHashes.insert(u"abc"_s);
        QVERIFY(!_isTrackSyncUnrecoverable(storagePath, shortIds, trackAt(u"gone.mp3"_s, false, u"abc"_s)));
    }

    // A dash stands for no value, because an empty artwork string is a case of its own and must be
    // told apart from an unset one.
    void artworkResolution_data()
    {
        QTest::addColumn<QString>("storage");  // empty: no storage
        QTest::addColumn<QString>("artwork");  // "-": none
        QTest::addColumn<QString>("resolved");  // "-": none
        QTest::newRow("none") << u"/m"_s << u"-"_s << u"-"_s;
        QTest::newRow("empty") << u"/m"_s << QString() << u"-"_s;
        // Relative artwork is joined to the storage folder and then cleaned: covers/../covers
        // shrinks to covers.
        QTest::newRow("relative") << u"/m"_s << u".corvan/covers/../covers/a.jpg"_s
                                  << u"/m/.corvan/covers/a.jpg"_s;
        QTest::newRow("absolute") << u"/m"_s << u"/x//y/./a.jpg"_s << u"/x/y/a.jpg"_s;
        QTest::newRow("content artwork") << u"/m"_s << u"content://a/b"_s << u"content://a/b"_s;
        QTest::newRow("relative without storage") << QString() << u"a.jpg"_s << u"-"_s;
        // A file path cannot be built under a content location, so relative artwork there resolves
        // to nothing, just as it does without storage.
        QTest::newRow("relative in content storage") << u"content://tree/1"_s << u"a.jpg"_s << u"-"_s;
    }
    void artworkResolution()
    {
        QFETCH(QString, storage);
        QFETCH(QString, artwork);
        QFETCH(QString, resolved);
        Track track;
        if (artwork != u"-"_s) {
            track.artworkPath = artwork;
        }
        const auto result
            = _resolveArtworkPath(storage.isEmpty() ? std::nullopt : std::optional(storage), track);
        // A missing result is turned into the dash, so one string column can express both
        // outcomes.
        QCOMPARE(result.value_or(u"-"_s), resolved);
    }

    // The expected texts are the English ones, so rewording the English localization means
    // changing these rows too.
    void quotaNoticeText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("withRetry");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing known") << QString() << false << u"Sync limits exceeded."_s;
        // The message is trimmed before it is judged, so blanks alone fall back to the general
        // sentence.
        QTest::newRow("blank message") << u"   "_s << false << u"Sync limits exceeded."_s;
        QTest::newRow("message") << u"  Daily limit reached. "_s << false << u"Daily limit reached."_s;
        // A known retry time replaces the general sentence; the two do not appear together.
        QTest::newRow("retry time") << QString() << true << u"Limits will be updated: 2026-03-05 09:07"_s;
        QTest::newRow("both") << u"Daily limit reached."_s << true
                              << u"Daily limit reached.\nLimits will be updated: 2026-03-05 09:07"_s;
    }
    void quotaNoticeText()
    {
        QFETCH(QString, message);
        QFETCH(bool, withRetry);
        QFETCH(QString, text);
        SyncState sync;
        sync.status = SyncStatus::quotaExceeded;
        // The check is for null, not empty: a null cell leaves the message unset, while the blank
        // row still sets it.
        if (!message.isNull()) {
            sync.errorMessage = message;
        }
        if (withRetry) {
            // The 59 seconds show that the time is cut to the minute and not rounded: 09:07:59
            // must read 09:07, not 09:08.
            sync.nextRetryAt = QDateTime(QDate(2026, 3, 5), QTime(9, 7, 59));
        }
        QCOMPARE(_quotaNoticeText(sync, appLocalizationsEn()), text);
    }

    // The line has an account part and a sync part joined by a bullet, and the sync part appears
    // whether or not anyone is signed in.
    void accountLine_data()
    {
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("email");
        QTest::addColumn<int>("sync");
        QTest::addColumn<QString>("line");
        // While the account is still loading, the line reads the same as when signed out.
        QTest::newRow("initial") << int(AuthStatus::loading) << QString() << int(SyncStatus::disabled)
                                 << u"Log in • Disabled"_s;
        QTest::newRow("signed out") << int(AuthStatus::loggedOut) << QString() << int(SyncStatus::error)
                                    << u"Log in • Error"_s;
        QTest::newRow("signed in") << int(AuthStatus::loggedIn) << u"ann@example.com"_s
                                   << int(SyncStatus::upToDate) << u"ann@example.com • Up to date"_s;
        // Without an address the account part falls back to a fixed phrase, so the line never
        // starts with an empty name.
        QTest::newRow("signed in without e-mail")
            << int(AuthStatus::loggedIn) << QString() << int(SyncStatus::quotaExceeded)
            << u"Logged in • Sync limits exhausted"_s;
        QTest::newRow("syncing") << int(AuthStatus::loggedIn) << u"b@c.d"_s << int(SyncStatus::syncing)
                                 << u"b@c.d • Syncing"_s;
    }
    void accountLine()
    {
        QFETCH(int, auth);
        QFETCH(QString, email);
        QFETCH(int, sync);
        QFETCH(QString, line);
        AuthState account;
        account.status = AuthStatus(auth);
        if (!email.isNull()) {
            account.email = email;
        }
        SyncState state;
        state.status = SyncStatus(sync);
        QCOMPARE(_accountLine(account, state, appLocalizationsEn()), line);
    }

    void formatDuration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << u"00:00"_s;
        QTest::newRow("three seconds") << qint64(3000) << u"00:03"_s;
        // 185 s less 3 s is 182000 ms, or 182 s, which is 3 minutes and 2 seconds.
        QTest::newRow("remaining of 185 s at 3 s") << qint64(182000) << u"03:02"_s;
        QTest::newRow("fractions are dropped") << qint64(59999) << u"00:59"_s;
        // 3723 s is 1 hour, 2 minutes and 3 seconds. The hour is dropped and the minutes do not
        // run on to 62.
        QTest::newRow("hours are not shown") << qint64(3723000) << u"02:03"_s;
        QTest::newRow("negative counts as zero") << qint64(-5000) << u"00:00"_s;
    }
    void formatDuration()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(PlayerCard::_formatDuration(Milliseconds(ms)), text);
    }

    void progressIsClamped()
    {
        // A zero duration must give 0 before any division takes place.
        QCOMPARE(PlayerCard::_progress(Milliseconds(5000), Milliseconds(0)), 0.0);
        QCOMPARE(PlayerCard::_progress(Milliseconds(50), Milliseconds(200)), 0.25);
        QCOMPARE(PlayerCard::_progress(Milliseconds(300), Milliseconds(200)), 1.0);
        // The raw ratio would be -0.015; a position before the start is raised to 0.
        QCOMPARE(PlayerCard::_progress(Milliseconds(-3), Milliseconds(200)), 0.0);
    }

    // The second argument is the number of items. With none, or a negative count, the answer is
    // -1, meaning no valid index; otherwise the result lies between 0 and count - 1, so 7 of 3
    // becomes 2.
    void clampIndex()
    {
        QCOMPARE(HomeScreen::_clampIndex(0, 0), -1);
        QCOMPARE(HomeScreen::_clampIndex(5, -2), -1);
        QCOMPARE(HomeScreen::_clampIndex(-4, 3), 0);
        QCOMPARE(HomeScreen::_clampIndex(7, 3), 2);
        QCOMPARE(HomeScreen::_clampIndex(1, 3), 1);
    }

    // The scan code tells where the key sits and the key code what the layout makes of it. Rows
    // with scan code 0 have no position to go by and test the fallback to the key code.
    void physicalKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("scanCode");
        QTest::addColumn<int>("physical");
        QTest::newRow("R by key code") << int(Qt::Key_R) << u"r"_s << quint32(0) << int(PhysicalKey::r);
        QTest::newRow("arrow by key code")
            << int(Qt::Key_Down) << QString() << quint32(0) << int(PhysicalKey::down);
        // A Russian layout: the key where R is gives "к"; its position still means R.
        QTest::newRow("Cyrillic on the R key") << 0x41a << u"к"_s << quint32(27) << int(PhysicalKey::r);
        // A French layout gives "q" on the key where A is; the J position stays J.
        QTest::newRow("J position") << int(Qt::Key_J) << u"j"_s << quint32(44) << int(PhysicalKey::j);
        // The key code says D but the position is that of L, and the position wins.
        QTest::newRow("letter on the L position")
            << int(Qt::Key_D) << u"d"_s << quint32(46) << int(PhysicalKey::l);
        QTest::newRow("space") << int(Qt::Key_Space) << u" "_s << quint32(65) << int(PhysicalKey::space);
        QTest::newRow("other") << int(Qt::Key_Q) << u"q"_s << quint32(24) << int(PhysicalKey::other);
    }
    void physicalKeys()
    {
        QFETCH(int, key);
        QFETCH(QString, text);
        QFETCH(quint32, scanCode);
        QFETCH(int, physical);
        // The two zeros after the scan code are the native virtual key and native modifiers.
        // Control is held in each row, as in a shortcut.
        const QKeyEvent event(QEvent::KeyPress, key, Qt::ControlModifier, scanCode, 0, 0, text);
        QCOMPARE(int(physicalKeyOf(event)), physical);
    }

    // The first flag gives a steady base of 0.2, and the second adds the running pulse, but only
    // while the first is set.
    void pulseValues()
    {
        PulseHighlight pulse;
        QCOMPARE(pulse.value(), 0.0);
        pulse.setFlags(true, false);
        QCOMPARE(pulse.value(), 0.2);
        QVERIFY(!pulse.isRunning());
        pulse.setFlags(true, true);
        QVERIFY(pulse.isRunning());
        // Half way through a run the eased value is one half: 0.2 + 0.2 × 0.5.
        pulse.animation().setCurrentTime(PulseHighlight::periodMs / 2);
        QVERIFY(qAbs(pulse.value() - 0.3) < 1e-6);
        pulse.animation().setCurrentTime(PulseHighlight::periodMs / 4);
        QVERIFY(pulse.value() > 0.2 && pulse.value() < 0.3);
        // Stopping part way must return to the base at once and not freeze at the value reached at
        // a quarter of the run.
        pulse.setFlags(true, false);
        QVERIFY(!pulse.isRunning());
        QCOMPARE(pulse.value(), 0.2);
        // The second flag alone neither starts the animation nor leaves the base value behind.
        pulse.setFlags(false, true);
        QCOMPARE(pulse.value(), 0.0);
        QVERIFY(!pulse.isRunning());
    }

    void pulseRunsBackAndForth()
    {
        PulseHighlight pulse;
        pulse.setFlags(true, true);
        QCOMPARE(pulse.animation().direction(), QAbstractAnimation::Forward);
        pulse.animation().setCurrentTime(PulseHighlight::periodMs);
        // The turn is polled with the event loop running, since it need not have happened by the
        // time setCurrentTime returns.
        QTRY_COMPARE(pulse.animation().direction(), QAbstractAnimation::Backward);
        QVERIFY(pulse.isRunning());
        // The top of the pulse is 0.2 + 0.2 = 0.4. The looser bound leaves room for the time that
        // passes on the way back before this check.
        QVERIFY(pulse.value() > 0.35);
    }

    // The list is 400 high with a 56 wide zone at each end. Inside a zone the speed is 2 + 16 ×
    // depth / 56, negative towards the top, and outside both it is 0.
    void autoScrollSpeed_data()
    {
        QTest::addColumn<qreal>("y");
        QTest::addColumn<qreal>("velocity");
        // At y = 390 the pointer is 46 deep into the zone that begins at 344, so the speed is 2 +
        // 16 × 46 / 56, about 15.14.
        QTest::newRow("10 from the bottom") << 390.0 << 2 + 16 * (46.0 / 56.0);
        QTest::newRow("at the bottom") << 400.0 << 18.0;
        // Past the edge the depth stops growing at 56, so the speed stays at 18.
        QTest::newRow("below the list") << 460.0 << 18.0;
        QTest::newRow("middle") << 200.0 << 0.0;
        // Depth 0 gives no movement at all; the base speed of 2 applies only once the pointer is
        // inside the zone.
        QTest::newRow("zone edge") << 344.0 << 0.0;
        QTest::newRow("top edge") << 0.0 << -18.0;
        QTest::newRow("near the top") << 50.0 << -(16 * (6.0 / 56.0) + 2);
    }
    void autoScrollSpeed()
    {
        QFETCH(qreal, y);
        QFETCH(qreal, velocity);
        QVERIFY(qAbs(TrackListPaged::_autoScrollVelocity(y, 400) - velocity) < 1e-9);
    }

    void overlayTracksAreNewestFirstById()
    {
        QList<Track> library;
        for (qint64 id : {1, 2, 3}) {
            Track t;
            t.id = id;
            t.title = u"T"_s + QString::number(id);
            t.trackUid = u"uid-"_s + QString::number(id);
            library.append(t);
        }
        Playlist playlist;
        // Each entry holds the time it was added, a track id and an optional uid. They are
        // deliberately out of order in time: 4000, 3000 and 1000 must come out as tracks 2, 3 and
        // 1.
        playlist.entries = {{fromMillis(1000), 1, u"uid-1"_s}, {fromMillis(3000), 3, std::nullopt},
            {fromMillis(2000), 9, u"uid-2"_s}, {fromMillis(4000), 2, std::nullopt}};
        QStringList titles;
        for (const Track& t : PlaylistOverlay::_tracksOf(playlist, library)) {
            titles.append(t.title);
        }
        // The entry with a stale id is left out even though its uid names a track.
        QCOMPARE(titles, (QStringList {u"T2"_s, u"T3"_s, u"T1"_s}));
    }

    // The decoded width is the shown size times the pixel ratio, so 40 at 1.25 gives 50.
    void artworkIsDecodedAtSizeTimesPixelRatio()
    {
        QCOMPARE(ArtworkThumb::decodeWidth(44, 1.0), 44);
        QCOMPARE(ArtworkThumb::decodeWidth(44, 2.0), 88);
        QCOMPARE(ArtworkThumb::decodeWidth(40, 1.25), 50);
        test::TestDirs dirs;
        // A picture that is not square shows that loading yields a square: 300 × 200 becomes 88 ×
        // 88, not the 88 × 59 that keeping its shape would give.
        QImage wide(300, 200, QImage::Format_RGB32);
        wide.fill(Qt::red);
        const QString path = dirs.path(u"wide.png"_s);
        QVERIFY(wide.save(path));
        const QImage decoded = ArtworkThumb::load(path, ArtworkThumb::decodeWidth(44, 2.0));
        QCOMPARE(decoded.size(), QSize(88, 88));
        test::writeFile(dirs.path(u"broken.jpg"_s), "not an image");
        // A file that cannot be decoded yields a null image, which callers can test for.
        QVERIFY(ArtworkThumb::load(dirs.path(u"broken.jpg"_s), 44).isNull());
    }
};

}  // namespace corvan

// QTEST_MAIN sets up a GUI application object, in contrast to the guiless main of the library
// tests. The moc include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(corvan::TestHomeRules)
#include "test_home_rules.moc"
