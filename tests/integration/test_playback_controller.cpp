// PlaybackController over a real library (real folder and database) and the real handler, with an
// in-memory player standing in for the audio engine.
#include "fake_audio_player.h"
#include "test_support.h"

#include "services/corvan_audio_handler.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/track_downloads.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// One open library with its handler and controller, built anew in each test. The library and the
// controller are pointers because they can be made only after the music files exist, and because
// the destructor has to take them down in a set order.
struct Playback {
    test::TestDirs dirs;
    test::FakeTagReader tags;
    QString root;
    test::FakeAudioPlayer player;
    CorvanAudioHandler handler {player, nullptr};
    NoTrackDownloads downloads;
    std::unique_ptr<LibraryController> library;
    std::unique_ptr<PlaybackController> playback;

    // Files are written in this order, so the library (newest first) lists them in reverse.
    explicit Playback(const QStringList& files)
    {
        root = dirs.makeFolder(u"music"_s);
        for (const QString& name : files) {
            // Names ending in "empty.mp3" get no bytes at all. The others get a few bytes that are
            // not real audio, which is enough because the tag reader and the player are fakes.
            test::writeFile(root + u'/' + name, name.endsWith(u"empty.mp3"_s) ? QByteArray() : "audio");
        }
        library = std::make_unique<LibraryController>(tags);
        // Waits for the storage to be opened before the controller is made, so the controller
        // starts with a library that already has its tracks.
        QCoro::waitFor(library->onStorageChanged(test::storage(u"S"_s, root)));
        playback = std::make_unique<PlaybackController>(*library, handler, downloads);
        // Lets work queued during construction run, so tests start from a settled state.
        QCoreApplication::processEvents();
    }

    // The controller uses the library and goes first. The database closes some time after
    // dispose(), so the wait keeps the folder, owned by dirs, in place until then; members are
    // destroyed after this body.
    ~Playback()
    {
        playback.reset();
        library->dispose();
        QTRY_VERIFY(!library->isDatabaseOpen());
    }

    // Looks a track up in the library's current state; the fixture's titles are the file names
    // without extension. The result is a copy, so tests call this again after a change. An unknown
    // title gives a default Track.
    Track track(const QString& title) const
    {
        for (const Track& t : library->state().tracks) {
            if (t.title == title) {
                return t;
            }
        }
        return {};
    }

    const PlaybackViewState& state() const { return playback->state(); }
    const LibraryContext& context() const { return library->state().context; }
    // Plays within the scope of all tracks and returns when the request has ended, whether or not
    // playback started.
    void play(const QString& title)
    {
        QCoro::waitFor(playback->playTrack(track(title), PlaybackScope::allTracks()));
    }
    // Keeps the order of the titles, so the result can be compared with a queue.
    QList<qint64> ids(const QStringList& titles) const
    {
        QList<qint64> result;
        for (const QString& title : titles) {
            result.append(track(title).id);
        }
        return result;
    }
    // The context file once the writes asked for so far are done (they run in the background).
    Json savedContext() const
    {
        // Without this wait the file could still hold an earlier state.
        QCoro::waitFor(library->whenContextSaved());
        return test::readJson(root + u"/.corvan/context.json"_s);
    }
};

}  // namespace

// Each test builds its own Playback, so no folder, database or player state is shared between
// tests.
class TestPlaybackController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With no tracks at all, both starting playback and choosing a scope must end quietly, without
    // a call to the player's play.
    void emptyScopeDoesNothing()
    {
        Playback p({});
        QCoro::waitFor(p.playback->togglePlayPause());
        QCOMPARE(p.player.plays, 0);
        QCoro::waitFor(p.playback->setScope(PlaybackScope::allTracks()));
        QVERIFY(p.state().queueIds.isEmpty());
        QVERIFY(!p.state().currentTrack);
    }

    void playTrackBuildsTheQueueOnceAndSavesTheContext()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s, u"c.mp3"_s});
        p.play(u"b"_s);
        // Files written as a, b, c are listed as c, b, a, which puts b at index 1, a at 2 and c at
        // 0. The index checks in this test rest on that order.
        QCOMPARE(p.state().queueIds, p.ids({u"c"_s, u"b"_s, u"a"_s}));
        QCOMPARE(p.state().currentIndex, 1);
        QCOMPARE(p.state().currentTrack->title, u"b"_s);
        QVERIFY(p.state().isPlaying);
        QCOMPARE(p.player.currentIndex(), std::optional(1));
        QCOMPARE(p.context().lastPlayedTrackId, std::optional(p.track(u"b"_s).id));
        QCOMPARE(p.savedContext()["currentIndex"].get<int>(), 1);
        // Baseline for the next step: a change of entry within the same queue must not raise the
        // load count.
        const int loads = p.player.loads;

        // Another track of the same scope: the player's queue stays, only the entry changes.
        p.play(u"a"_s);
        QCOMPARE(p.player.loads, loads);
        QCOMPARE(p.player.currentIndex(), std::optional(2));
        QCOMPARE(p.state().currentIndex, 2);

        // The engine moving on by itself is followed too.
        p.player.advanceTo(0);
        QCOMPARE(p.state().currentTrack->title, u"c"_s);
        // The context follows the engine's own move as well, so a later restore would begin at the
        // track that was really playing.
        QCOMPARE(p.context().currentIndex, 0);
    }

    void unplayableTracksAreNotPlayed_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("format the player does not take") << u"a.ogg"_s;
        QTest::newRow("empty file") << u"empty.mp3"_s;
    }

    void unplayableTracksAreNotPlayed()
    {
        QFETCH(QString, file);
        Playback p({file, u"ok.mp3"_s});
        // The part before the first dot is the title, so "a.ogg" is asked for as "a".
        p.play(file.section(u'.', 0, 0));
        QCOMPARE(p.player.plays, 0);
        // The refused track must not become current, but the playable one may already be, so an
        // empty current track is not demanded.
        QVERIFY(!p.state().currentTrack || p.state().currentTrack->title != file.section(u'.', 0, 0));
    }

    void theLastOfTwoQuickPlaysWins()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        // The fake now keeps play requests waiting until they are released, so both requests below
        // are open at the same time.
        p.player.holdPlays = true;
        auto first = p.playback->playTrack(p.track(u"a"_s), PlaybackScope::allTracks());
        auto second = p.playback->playTrack(p.track(u"b"_s), PlaybackScope::allTracks());
        // Both waits end together. The first request then resumes although it has been replaced,
        // and must not put its own track back into the state or the saved context.
        p.player.releasePlays();
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCOMPARE(p.state().currentTrack->title, u"b"_s);
        QCOMPARE(p.context().lastPlayedTrackId, std::optional(p.track(u"b"_s).id));
    }

    void shuffleAndRepeat()
    {
        Playback single({u"only.mp3"_s});
        // With a single track shuffle has nothing else to choose, so "next" plays the same track
        // again: one play from play() and one from nextTrack() make two.
        QCoro::waitFor(single.playback->toggleShuffle());
        single.play(u"only"_s);
        QCoro::waitFor(single.playback->nextTrack());
        QCOMPARE(single.player.plays, 2);
        QCOMPARE(single.state().currentTrack->title, u"only"_s);

        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        QCoro::waitFor(p.playback->toggleShuffle());
        // Shuffle was on. Switching repeat on turns it off, and the further step from one to all
        // leaves it off.
        QCoro::waitFor(p.playback->toggleRepeat());
        QCOMPARE(p.state().repeatMode, RepeatMode::one);
        QVERIFY(!p.state().shuffleEnabled);
        QCoro::waitFor(p.playback->toggleRepeat());
        QCOMPARE(p.state().repeatMode, RepeatMode::all);
        QVERIFY(!p.state().shuffleEnabled);
        QCOMPARE(p.savedContext()["repeatMode"].get<std::string>(), "all");
        QCOMPARE(p.savedContext()["shuffleEnabled"].get<bool>(), false);

        // Repeat one: "next" on the last track of the queue stays there.
        QCoro::waitFor(p.playback->toggleRepeat());
        p.play(u"a"_s);
        // The library lists b, a, so a is the last entry. The play count is taken after it has
        // started, and "next" must leave it unchanged.
        const int plays = p.player.plays;
        QCoro::waitFor(p.playback->nextTrack());
        QCOMPARE(p.player.plays, plays);
        QCOMPARE(p.state().currentTrack->title, u"a"_s);
    }

    // The two rows sit on either side of the limit: 5900 ms still goes back, while exactly 6000 ms
    // already restarts.
    void previousRestartsAfterSixSeconds_data()
    {
        QTest::addColumn<int>("positionMs");
        QTest::addColumn<QString>("expected");
        QTest::newRow("5.9 s goes back") << 5900 << u"c"_s;
        QTest::newRow("6.0 s restarts") << 6000 << u"b"_s;
    }

    void previousRestartsAfterSixSeconds()
    {
        QFETCH(int, positionMs);
        QFETCH(QString, expected);
        Playback p({u"a.mp3"_s, u"b.mp3"_s, u"c.mp3"_s});
        p.play(u"b"_s);
        // The fake's position is set directly, so no real time has to pass.
        p.player.currentPosition = Milliseconds(positionMs);
        QCoro::waitFor(p.playback->previousTrack());
        QCOMPARE(p.state().currentTrack->title, expected);
        // Both rows end with a seek to zero, either in c or in b, so it is the title that tells
        // the two outcomes apart. c comes before b because the newest file is listed first.
        QCOMPARE(p.player.seeks.constLast().first, Milliseconds(0));
    }

    void deletingTheCurrentTrackStopsPlayback()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        p.play(u"a"_s);
        // Preparing and playing may already have stopped the player, so a further stop is looked
        // for rather than a fixed count.
        const int stops = p.player.stops;
        QCoro::waitFor(p.library->deleteTracks({p.track(u"a"_s).id}));
        // The controller learns of the deletion through the library's change and may react after
        // the delete has ended, hence the polling.
        QTRY_VERIFY(!p.state().currentTrack);
        QVERIFY(p.player.stops > stops);
        QVERIFY(!p.state().isPlaying);
        QVERIFY(p.savedContext()["lastPlayedTrackId"].is_null());

        // Playing again reloads the emptied queue.
        p.play(u"b"_s);
        // Only b is left, so a queue that still held the deleted track would show two sources.
        QCOMPARE(p.player.sources.size(), 1);
        QVERIFY(p.state().isPlaying);
    }

    void restoresTheSavedQueue()
    {
        // Closed, then reopened with a saved queue that names a deleted track and an index past the end.
        Playback p({u"a.mp3"_s, u"b.mp3"_s, u"c.mp3"_s});
        // Passing no storage closes the library, so the context file can be replaced before the
        // next opening reads it.
        QCoro::waitFor(p.library->onStorageChanged(std::nullopt));
        QVERIFY(!p.state().currentTrack);
        // The ids follow the order of writing: a is 1, b is 2, c is 3. The saved queue is
        // therefore b, an unknown 99, and c.
        test::writeFile(p.root + u"/.corvan/context.json"_s,
            u"{\"queueIds\": [%1, 99, %2], \"currentIndex\": 5, \"repeatMode\": \"one\", "
            "\"shuffleEnabled\": true, \"volume\": 0.4}"_s.arg(2)
                .arg(3)
                .toUtf8());
        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"S"_s, p.root)));
        QCoreApplication::processEvents();
        // Dropping 99 leaves two entries, and the saved index 5 is brought down to the last of
        // them, 1, which is c.
        QCOMPARE(p.state().queueIds, p.ids({u"b"_s, u"c"_s}));
        QCOMPARE(p.state().currentIndex, 1);
        QCOMPARE(p.state().currentTrack->title, u"c"_s);
        QCOMPARE(p.state().repeatMode, RepeatMode::one);
        QVERIFY(p.state().shuffleEnabled);
        QCOMPARE(p.state().volume, 0.4);
        QVERIFY(!p.state().isPlaying);
        // The queue is loaded into the player but not started: two sources and no plays.
        QCOMPARE(p.player.sources.size(), 2);
        QCOMPARE(p.player.loopMode, std::optional(LoopMode::one));
        QCOMPARE(p.player.volumeSet, 0.4);
        QCOMPARE(p.player.plays, 0);
        // The cleaned queue replaces the saved one in the context, so the unknown id is not
        // carried along.
        QCOMPARE(p.context().queueIds, p.ids({u"b"_s, u"c"_s}));
    }

    void choicesMadeWhileTheQueueLoadsOutliveTheRestore()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s, u"c.mp3"_s});
        QCoro::waitFor(p.library->onStorageChanged(std::nullopt));
        test::writeFile(p.root + u"/.corvan/context.json"_s,
            u"{\"queueIds\": [1, 2, 3], \"currentIndex\": 0, \"repeatMode\": \"all\", \"volume\": 0.8}"_s
                .toUtf8());
        // The restore waits for the engine to load its queue; meanwhile repeat and volume are changed.
        p.player.holdLoads = true;
        // This ends although the player's load is still held, so opening a storage does not depend
        // on the engine.
        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"S"_s, p.root)));
        // Makes sure that the restore has reached its wait. Changes made any earlier would not
        // test the overlap.
        QTRY_VERIFY(p.player.loads > 0);
        QCoro::waitFor(p.playback->toggleRepeat());
        // The file says repeat all and volume 0.8, while the choices made meanwhile are repeat one
        // and 0.3. A restore that applied its saved values after the wait would bring back the old
        // ones.
        QCoro::waitFor(p.playback->setVolume(0.3));
        p.player.releaseLoads();
        // The restored queue appears only once the load has been released, so it marks the end of
        // the restore.
        QTRY_COMPARE(p.state().queueIds, (QList<qint64> {1, 2, 3}));
        QCOMPARE(p.state().repeatMode, RepeatMode::one);
        QCOMPARE(p.player.loopMode, std::optional(LoopMode::one));
        QCOMPARE(p.state().volume, 0.3);
        QCOMPARE(p.player.volumeSet, 0.3);
        QCOMPARE(p.context().repeatMode, RepeatMode::one);
    }

    void volumeIsClamped_data()
    {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("expected");
        QTest::newRow("above") << 1.7 << 1.0;
        QTest::newRow("below") << -0.2 << 0.0;
        QTest::newRow("inside") << 0.25 << 0.25;
    }

    // The clamped value has to arrive in three places: the view state, the player and the saved
    // file. Checking one of them would miss a raw value passed on to another.
    void volumeIsClamped()
    {
        QFETCH(double, volume);
        QFETCH(double, expected);
        Playback p({u"a.mp3"_s});
        QCoro::waitFor(p.playback->setVolume(volume));
        QCOMPARE(p.state().volume, expected);
        QCOMPARE(p.player.volumeSet, expected);
        QCOMPARE(p.savedContext()["volume"].get<double>(), expected);
    }

    // Database ids are local to one storage: two storages both hold a track 1. Switching storage must
    // load the other storage's files into the player, although the queue's ids are the same.
    void switchingStorageLoadsTheOtherStoragesFiles()
    {
        Playback p({u"a.mp3"_s});
        const QString other = p.dirs.makeFolder(u"other"_s);
        test::writeFile(other + u"/b.mp3"_s, "audio");
        // Both storages have been scanned before.
        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"T"_s, other)));
        // Going back to the first storage leaves both with a database, so the switch further down
        // reopens a known storage.
        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"S"_s, p.root)));
        // The queue is restored after the storage has opened, so the current track may be empty
        // for a moment.
        QTRY_COMPARE(p.state().currentTrack ? p.state().currentTrack->title : QString(), u"a"_s);
        p.play(u"a"_s);
        QCOMPARE(p.player.sources.constFirst().path, p.root + u"/a.mp3"_s);

        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"T"_s, other)));
        QTRY_COMPARE(p.state().currentTrack ? p.state().currentTrack->title : QString(), u"b"_s);
        // Track b has the same id that a has in the first storage. Both queues are the list {1},
        // so a check that compared ids alone would leave a.mp3 in the player.
        QCOMPARE(p.track(u"b"_s).id, 1);
        QTRY_COMPARE(p.player.sources.constFirst().path, other + u"/b.mp3"_s);
        // The handler's media item must change too, as it is held apart from the controller's
        // state.
        QCOMPARE(p.handler.mediaItem()->title, u"b"_s);

        p.play(u"b"_s);
        QVERIFY(p.state().isPlaying);
        QCOMPARE(p.player.sources.size(), 1);
        QCOMPARE(p.player.sources.constFirst().path, other + u"/b.mp3"_s);
    }

    // A file moved while it is in the queue keeps its track (and id); the player must get its new path.
    void aMovedFilePlaysFromItsNewPlace()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        p.play(u"a"_s);
        // Remembered before the move, to show that the rescan recognises the file instead of
        // adding a new track.
        const qint64 id = p.track(u"b"_s).id;
        QVERIFY(QDir(p.root).mkdir(u"moved"_s));
        QVERIFY(QFile::rename(p.root + u"/b.mp3"_s, p.root + u"/moved/b.mp3"_s));
        // The file was moved behind the library's back, so a scan has to run before the track
        // shows its new path.
        QCoro::waitFor(p.library->scanIfNeeded(true));
        QCOMPARE(p.track(u"b"_s).id, id);
        // Track paths are relative to the storage root, while the player's sources hold full
        // paths.
        QCOMPARE(p.track(u"b"_s).path, u"moved/b.mp3"_s);

        p.play(u"b"_s);
        QVERIFY(p.state().isPlaying);
        QCOMPARE(p.state().currentTrack->title, u"b"_s);
        QVERIFY(p.player.playing());
        // A missing index becomes -1, so the range check below fails cleanly and at() is never
        // reached with it.
        const int entry = p.player.currentIndex().value_or(-1);
        QVERIFY(entry >= 0 && entry < p.player.sources.size());
        QCOMPARE(p.player.sources.at(entry).path, p.root + u"/moved/b.mp3"_s);
    }

    // The handler gave up (an error that is not transient): nothing plays, and the state says so.
    void aTrackThatDidNotStartIsNotReportedAsPlaying()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        // The fake's play fails with this error instead of starting.
        p.player.playErrors = {AudioPlayerError(u"decoder failed"_s, true, u"-3"_s)};
        // Expects the log line as well as hiding it: QtTest fails the test if no such message
        // arrives.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Playback failed: decoder failed"_s));
        // The request ends normally; the failure is told through the log and the state, not by an
        // exception to the caller.
        p.play(u"b"_s);
        QVERIFY(!p.player.playing());
        QVERIFY(!p.state().isPlaying);
    }

    // The rows cover both places where a request can wait, the queue load and the start of the
    // engine, and three different ways of making the request.
    void aStorageChangeSupersedesAWaitingPlayRequest_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("whileLoading");
        QTest::newRow("play a track, engine starting") << u"track"_s << false;
        QTest::newRow("play a playlist, queue loading") << u"playlist"_s << true;
        QTest::newRow("start the scope, queue loading") << u"toggle"_s << true;
    }

    // Another storage is selected while a play request waits for the engine: the request belongs to the
    // old storage and must neither change the new storage's playback nor its saved context.
    void aStorageChangeSupersedesAWaitingPlayRequest()
    {
        QFETCH(QString, operation);
        QFETCH(bool, whileLoading);
        // The request plays a2 (id 2) of this storage; the other storage's only track has id 1.
        Playback p({u"a1.mp3"_s, u"a2.mp3"_s, u"a3.mp3"_s});
        // Made for each row, though only the playlist row plays it.
        QCoro::waitFor(p.library->createPlaylist(u"mix"_s, p.ids({u"a2"_s, u"a3"_s})));
        if (operation == u"toggle"_s) {
            // Nothing current: starting plays the scope from its first track.
            QCoro::waitFor(p.library->deleteTracks({p.track(u"a3"_s).id}));
            // Deleting a3 leaves a2 first in the list, so the toggle would start a2 like the other
            // rows. Waiting for the scan as well keeps it from overlapping with the switch of
            // storage.
            QTRY_VERIFY(!p.state().currentTrack && !p.library->state().isScanning);
        }
        const QString other = p.dirs.makeFolder(u"other"_s);
        test::writeFile(other + u"/b.mp3"_s, "audio");
        // Gives an empty string while nothing is current, so it can be polled during the switch.
        const auto current
            = [&p] { return p.state().currentTrack ? p.state().currentTrack->title : QString(); };

        // Just one kind of call is held per row, so the request stops at the point the row names.
        p.player.holdPlays = !whileLoading;
        p.player.holdLoads = whileLoading;
        // Loads done while the fixture was set up are left out of the counts below.
        const int loads = p.player.loads;
        QCoro::Task<> waiting;
        if (operation == u"track"_s) {
            waiting = p.playback->playTrack(p.track(u"a2"_s), PlaybackScope::allTracks());
        } else if (operation == u"playlist"_s) {
            waiting = p.playback->playPlaylist(p.library->state().playlists.constFirst());
        } else {
            waiting = p.playback->togglePlayPause();
        }
        // The storage may change only after the request has reached the engine; before that there
        // would be no waiting request to supersede.
        QTRY_VERIFY(whileLoading ? p.player.loads == loads + 1 : p.player.plays > 0);

        // The other storage opens and its queue is restored; then the old request's wait ends.
        QCoro::waitFor(p.library->onStorageChanged(test::storage(u"T"_s, other)));
        if (whileLoading) {
            // Two loads are open now: the old request's and the one restoring the new storage's
            // queue.
            QTRY_COMPARE(p.player.loads, loads + 2);
            // Lets the newer load finish while the older one stays held, so the restore completes
            // first and the old request wakes up afterwards.
            p.player.releaseLatestLoad();
        }
        QTRY_COMPARE(current(), u"b"_s);
        p.player.releaseLoads();
        p.player.releasePlays();
        // A superseded request must still end, and without an error, even though it has nothing
        // left to do.
        QCoro::waitFor(std::move(waiting));
        // Runs whatever the resumed request may have queued, so a late change would be seen by the
        // checks below.
        QCoreApplication::processEvents();

        const qint64 b = p.track(u"b"_s).id;
        QCOMPARE(current(), u"b"_s);
        // The old request was for a2 with id 2. That id, the playlist's ids or its scope showing
        // up here would mean that it had written into the new storage.
        QCOMPARE(p.state().queueIds, QList<qint64> {b});
        QCOMPARE(p.state().scope, PlaybackScope::allTracks());
        // The check reads the file itself, so writes already asked for have to be finished first.
        QCoro::waitFor(p.library->whenContextSaved());
        const Json saved = test::readJson(other + u"/.corvan/context.json"_s);
        QCOMPARE(test::dump(saved["queueIds"]), u"[%1]"_s.arg(b));
        QCOMPARE(test::dump(saved["scope"]["type"]), u"\"all\""_s);
        QCOMPARE(saved["currentIndex"].get<int>(), 0);
        // The engine announced the restored track; the request's own track is not this storage's.
        QVERIFY(saved["lastPlayedTrackId"].is_null() || saved["lastPlayedTrackId"].get<qint64>() == b);
    }

    void missingFileRescansInsteadOfPlaying()
    {
        Playback p({u"a.mp3"_s, u"b.mp3"_s});
        p.play(u"a"_s);
        // Removed without a scan, so the library still believes that the file is there when b is
        // asked for.
        QFile::remove(p.root + u"/b.mp3"_s);
        p.play(u"b"_s);
        // The track already playing stays current when the requested one turns out to be gone.
        QCOMPARE(p.state().currentTrack->title, u"a"_s);
        // The rescan runs on after the play request has ended, so its result is waited for.
        QTRY_VERIFY(!p.track(u"b"_s).hasLocalFile);
    }
};

}  // namespace corvan

// The controller is tested without widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(corvan::TestPlaybackController)
#include "test_playback_controller.moc"
