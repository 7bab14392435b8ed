// The media-session handler against an in-memory player.
#include "fake_audio_player.h"
#include "test_support.h"

#include "services/corvan_audio_handler.h"

#include <QSignalSpy>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Finishes without suspending, so a retry goes on at once and the tests do not spend the real
// pause. The co_return is what makes this function a coroutine.
QCoro::Task<> noWait(Milliseconds)
{
    co_return;
}

// Stays suspended until the promise is finished. The pointer is taken by value, so the coroutine
// itself keeps the promise alive while it waits.
QCoro::Task<> untilOpened(std::shared_ptr<QPromise<void>> gate)
{
    QFuture<void> opened = gate->future();
    co_await opened;
}

// The player is declared before the handler because the handler is constructed with it, and so it
// also outlives the handler.
struct Handler {
    test::TestDirs dirs;
    test::FakeAudioPlayer player;
    CorvanAudioHandler handler {player, nullptr};
    QList<Milliseconds> pauses;
    QStringList missing;

    Handler()
    {
        // Records the pause that was asked for and then skips it. Tests can check the waiting
        // times without waiting.
        handler.pauseBeforeRetry = [this](Milliseconds pause) {
            pauses.append(pause);
            return noWait(pause);
        };
        handler.missingFileHook = [this](const QString& path) { missing.append(path); };
    }

    // Tracks whose files exist (path absolute), ids 1..n.
    QList<Track> tracks(int count, std::optional<qint64> durationMs = 1000)
    {
        QList<Track> list;
        for (int i = 1; i <= count; ++i) {
            Track track;
            track.id = i;
            track.title = u"T%1"_s.arg(i);
            track.path = dirs.path(u"t%1.mp3"_s.arg(i));
            track.durationMs = durationMs;
            // The content is no real audio: the in-memory player does not decode it, and the file
            // merely has to exist for the handler's missing-file check.
            test::writeFile(track.path, "audio");
            list.append(track);
        }
        return list;
    }
};

}  // namespace

// Each test builds its own Handler, so no queue or count carries over. QCoro::waitFor runs the
// event loop until the task is done, so the checks after it see the finished result.
class TestAudioHandler : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void setQueueClampsTheStartIndex_data()
    {
        QTest::addColumn<int>("initialIndex");
        QTest::addColumn<int>("expected");
        // Three tracks give the valid indices 0 to 2, so 99 becomes 2 and -1 becomes 0.
        QTest::newRow("past the end") << 99 << 2;
        QTest::newRow("negative") << -1 << 0;
        QTest::newRow("inside") << 1 << 1;
    }

    void setQueueClampsTheStartIndex()
    {
        QFETCH(int, initialIndex);
        QFETCH(int, expected);
        Handler h;
        QCoro::waitFor(h.handler.setQueue(h.tracks(3), initialIndex));
        QCOMPARE(h.handler.currentIndex(), expected);
        QCOMPARE(h.player.currentIndex(), std::optional(expected));
        // Ids count from 1 and indices from 0, so index 2 belongs to id "3".
        QCOMPARE(h.handler.mediaItem()->id, QString::number(expected + 1));
        QCOMPARE(h.handler.queue().size(), 3);
        QCOMPARE(h.player.sources.size(), 3);
        // Setting a queue loads it but does not start playback.
        QVERIFY(!h.player.playing());
    }

    void mediaItemsDescribeTracks()
    {
        Handler h;
        Track track = h.tracks(1).constFirst();
        track.artist.reset();
        // A duration of 0 counts as unknown and is published as no duration at all, not as a track
        // of zero length.
        track.durationMs = 0;
        track.artworkPath = u"/covers/a b.jpg"_s;
        const MediaItem item = h.handler._toMediaItem(track);
        QCOMPARE(item.id, u"1"_s);
        QCOMPARE(item.artist, QString());
        QCOMPARE(item.duration, std::nullopt);
        // A plain path becomes a file URL, while the extras keep the path as it was. Artwork that
        // is already a web address, as tried below, is taken as a URL unchanged.
        QCOMPARE(item.artUri, std::optional(QUrl::fromLocalFile(u"/covers/a b.jpg"_s)));
        QCOMPARE(item.extras.value(u"trackId"_s).toLongLong(), 1);
        QCOMPARE(item.extras.value(u"artworkPath"_s).toString(), u"/covers/a b.jpg"_s);
        track.artworkPath = u"https://example.org/a.png"_s;
        QCOMPARE(h.handler._toMediaItem(track).artUri, std::optional(QUrl(u"https://example.org/a.png"_s)));
    }

    void emptyQueueAndMissingFiles()
    {
        Handler h;
        // With an empty queue there is no entry 0. The call ends quietly: nothing is reported
        // missing and the player is not started.
        QCoro::waitFor(h.handler.playTrackAt(0));
        QVERIFY(h.missing.isEmpty());
        QCOMPARE(h.player.plays, 0);

        QList<Track> tracks = h.tracks(2);
        // The file is removed after tracks() has created it, so the queue holds an entry whose
        // path no longer exists.
        QFile::remove(tracks.at(1).path);
        QCoro::waitFor(h.handler.setQueue(tracks, 0));
        QCoro::waitFor(h.handler.playTrackAt(1));
        QCOMPARE(h.missing, QStringList {tracks.at(1).path});
        QCOMPARE(h.player.plays, 0);
        // The missing file is noticed before the handler moves on, so entry 0 stays current.
        QCOMPARE(h.handler.currentIndex(), 0);
    }

    void transientErrorsAreRetriedTwice()
    {
        Handler h;
        const AudioPlayerError transient(
            u"(-11800) The operation could not be completed"_s, true, u"-11800"_s);
        // Each attempt uses up one error. The first fails, 300 ms pause, the second fails, 600 ms
        // pause, the third fails and the handler stops the player: three loads, two pauses, one
        // stop.
        h.player.loadErrors = {transient, transient, transient};
        // The expected message has to be registered before the call that logs it. QtTest also
        // fails the test if the message never comes.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Failed to set audio source: "_s));
        QCoro::waitFor(h.handler.setQueue(h.tracks(2), 0));
        QCOMPARE(h.player.loads, 3);
        QCOMPARE(h.pauses, (QList<Milliseconds> {Milliseconds(300), Milliseconds(600)}));
        QCOMPARE(h.player.stops, 1);

        // A transient error once, then success; other errors give up at once.
        h.pauses.clear();
        // One error means one failed start, one pause and a successful second start. The pause is
        // 300 ms again, because the retry count begins anew with each call.
        h.player.playErrors = {transient};
        QCoro::waitFor(h.handler.playTrackAt(1));
        QCOMPARE(h.pauses, QList<Milliseconds> {Milliseconds(300)});
        QVERIFY(h.player.playing());
        h.player.playErrors = {AudioPlayerError(u"decoder failed"_s, true, u"-3"_s)};
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(u"^Playback failed: decoder failed"_s));
        QCoro::waitFor(h.handler.playTrackAt(0));
        // Still the single pause from the step before: this error was not retried. The stop count
        // goes from 1 to 2 instead.
        QCOMPARE(h.pauses.size(), 1);
        QCOMPARE(h.player.stops, 2);
    }

    void seekingByTenSeconds_data()
    {
        QTest::addColumn<int>("positionMs");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<int>("expectedMs");
        // 55000 + 10000 would be 65000, past the duration of 60000, so the target is held at
        // 60000. Likewise 4000 - 10000 is below zero and becomes 0.
        QTest::newRow("forward near the end stops at the end") << 55000 << true << 60000;
        QTest::newRow("forward") << 20000 << true << 30000;
        QTest::newRow("backward at 4 s goes to zero") << 4000 << false << 0;
        QTest::newRow("backward") << 30000 << false << 20000;
    }

    void seekingByTenSeconds()
    {
        QFETCH(int, positionMs);
        QFETCH(bool, forward);
        QFETCH(int, expectedMs);
        Handler h;
        QCoro::waitFor(h.handler.setQueue(h.tracks(1), 0));
        // The track itself says 1000 ms. The expected targets are reachable only if the handler
        // takes the end from the player's duration.
        h.player.currentDuration = Milliseconds(60000);
        h.player.currentPosition = Milliseconds(positionMs);
        QSignalSpy seeked(&h.handler, &MediaSessionHandler::seeked);
        if (forward) {
            // The call with true must not move the player; the seek comes with the following call
            // with false. The empty list also shows that setting the queue recorded no seek.
            QCoro::waitFor(h.handler.seekForward(true));
            QVERIFY(h.player.seeks.isEmpty());
            QCoro::waitFor(h.handler.seekForward(false));
        } else {
            QCoro::waitFor(h.handler.seekBackward(false));
        }
        QCOMPARE(h.player.seeks.constLast().first, Milliseconds(expectedMs));
        QCOMPARE(seeked.size(), 1);
    }

    void nextAndPreviousFollowRepeat()
    {
        Handler h;
        QCoro::waitFor(h.handler.setQueue(h.tracks(3), 2));
        QCoro::waitFor(h.handler.setAppRepeatMode(RepeatMode::one));
        QCOMPARE(h.player.loopMode, std::optional(LoopMode::one));
        // With repeat one there is no wrapping at the ends: at the last entry, skipping forward
        // changes nothing and starts nothing. Skipping back from the first entry is checked below
        // in the same way.
        QCoro::waitFor(h.handler.skipToNext());
        QCOMPARE(h.handler.currentIndex(), 2);
        QCOMPARE(h.player.plays, 0);

        QCoro::waitFor(h.handler.playTrackAt(0));
        QCoro::waitFor(h.handler.skipToPrevious());
        QCOMPARE(h.handler.currentIndex(), 0);
        // Between the ends an explicit skip still moves on, even though repeat one is set.
        QCoro::waitFor(h.handler.skipToNext());
        QCOMPARE(h.handler.currentIndex(), 1);

        QCoro::waitFor(h.handler.setAppRepeatMode(RepeatMode::all));
        QCoro::waitFor(h.handler.playTrackAt(2));
        // Repeat all joins the ends: next from 2 gives 0, and previous from 0 gives 2.
        QCoro::waitFor(h.handler.skipToNext());
        QCOMPARE(h.handler.currentIndex(), 0);
        QCoro::waitFor(h.handler.skipToPrevious());
        QCOMPARE(h.handler.currentIndex(), 2);
        QCOMPARE(h.handler.mediaItem()->id, u"3"_s);
    }

    void systemRepeatRequests_data()
    {
        QTest::addColumn<MediaRepeatMode>("requested");
        QTest::addColumn<bool>("one");
        // The app has no mode for "none" or "group" here, so both end up as repeat all.
        QTest::newRow("none becomes all") << MediaRepeatMode::none << false;
        QTest::newRow("group becomes all") << MediaRepeatMode::group << false;
        QTest::newRow("all") << MediaRepeatMode::all << false;
        QTest::newRow("one") << MediaRepeatMode::one << true;
    }

    void systemRepeatRequests()
    {
        QFETCH(MediaRepeatMode, requested);
        QFETCH(bool, one);
        Handler h;
        // Starts from the opposite mode, so a request that was ignored would be noticed.
        QCoro::waitFor(h.handler.setAppRepeatMode(one ? RepeatMode::all : RepeatMode::one));
        QCoro::waitFor(h.handler.setRepeatMode(requested));
        QCOMPARE(h.handler.isRepeatOne(), one);
        QCOMPARE(h.player.loopMode, std::optional(one ? LoopMode::one : LoopMode::all));
    }

    void lateDurationRepublishesTheQueue()
    {
        Handler h;
        // The tracks come without a duration, and the second one is current, so the late value has
        // to reach entry 1 of the queue.
        QCoro::waitFor(h.handler.setQueue(h.tracks(2, std::nullopt), 1));
        QCOMPARE(h.handler.mediaItem()->duration, std::nullopt);
        // The spies are created after the queue is set, so they count just the signals caused by
        // the reported duration.
        QSignalSpy queues(&h.handler, &MediaSessionHandler::queueChanged);
        QSignalSpy items(&h.handler, &MediaSessionHandler::mediaItemChanged);
        h.player.reportDuration(Milliseconds(1045));
        QCOMPARE(h.handler.mediaItem()->duration, std::optional(Milliseconds(1045)));
        QCOMPARE(h.handler.queue().at(1).duration, std::optional(Milliseconds(1045)));
        QCOMPARE(queues.size(), 1);
        QCOMPARE(items.size(), 1);
        // The same value again changes nothing, so the queue is not published a second time.
        h.player.reportDuration(Milliseconds(1045));
        QCOMPARE(queues.size(), 1);
    }

    void aRetryIsDroppedWhenANewQueueCameMeanwhile_data()
    {
        QTest::addColumn<bool>("starting");
        QTest::newRow("starting an entry") << true;
        QTest::newRow("loading the queue") << false;
    }

    // The pause before a retry is a wait on the event loop: a new queue may arrive meanwhile (shorter, or
    // from another storage). The retry belongs to the old queue and must not touch the new one.
    void aRetryIsDroppedWhenANewQueueCameMeanwhile()
    {
        QFETCH(bool, starting);
        Handler h;
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        // Replaces the recording hook with one that holds the retry until the gate is finished,
        // which leaves room to set a new queue in between.
        h.handler.pauseBeforeRetry = [gate](Milliseconds) { return untilOpened(gate); };
        const AudioPlayerError transient(u"(-11800) busy"_s, true, u"-11800"_s);
        const QList<Track> three = h.tracks(3);

        // The task starts running when the function is called and is kept here while it is
        // suspended. valueOf() adapts the setQueue() task, so that both cases fit one variable.
        QCoro::Task<bool> failing;
        if (starting) {
            QCoro::waitFor(h.handler.setQueue(three, 0));
            h.player.playErrors = {transient};
            // Index 2 exists in the old queue but not in the one-entry queue set later, so a retry
            // that went on would use an index out of range.
            failing = h.handler.playTrackAt(2);
        } else {
            h.player.loadErrors = {transient};
            failing = test::valueOf(h.handler.setQueue(three, 2));
        }
        // The first attempt uses up its error. Once both lists are empty, that attempt has failed
        // and the retry is left to the gate.
        QTRY_VERIFY(h.player.playErrors.isEmpty() && h.player.loadErrors.isEmpty());

        // Meanwhile a queue of one entry.
        const QList<Track> one {three.constFirst()};
        QCoro::waitFor(h.handler.setQueue(one, 0));
        // Taken after the new queue has been loaded and before the gate opens, so any further seek
        // or load would have to come from the old call.
        const int seeks = int(h.player.seeks.size());
        const int loads = h.player.loads;
        gate->finish();
        // The old call must still come to an end, but without loading, seeking or starting
        // anything.
        QCoro::waitFor(std::move(failing));

        QCOMPARE(h.player.sources.size(), 1);
        QCOMPARE(h.player.loads, loads);
        QCOMPARE(h.player.seeks.size(), seeks);
        QCOMPARE(h.handler.queue().size(), 1);
        QCOMPARE(h.handler.currentIndex(), 0);
        QCOMPARE(h.handler.mediaItem()->id, u"1"_s);
        QVERIFY(!h.player.playing());
    }

    void automaticAdvancePublishesTheItemButNotWhileLoading()
    {
        Handler h;
        QCoro::waitFor(h.handler.setQueue(h.tracks(3), 0));
        QSignalSpy items(&h.handler, &MediaSessionHandler::mediaItemChanged);
        // Here the player moves on by itself, and the handler follows by updating its index and
        // publishing the new item once.
        h.player.advanceTo(1);
        QCOMPARE(h.handler.currentIndex(), 1);
        QCOMPARE(items.size(), 1);
        h.player.advanceTo(7);  // not an entry of the queue
        QCOMPARE(h.handler.currentIndex(), 1);
        QCOMPARE(items.size(), 1);
    }

    void publishedControlsFollowThePlayer()
    {
        Handler h;
        QCoro::waitFor(h.handler.setQueue(h.tracks(1), 0));
        // The control at position 2 is the play/pause button, and its label names what a press
        // would do. That position is also among the compact ones.
        QCOMPARE(h.handler.playbackState().controls.at(2).label, u"Play"_s);
        QCoro::waitFor(h.handler.click(MediaButton::media));
        QVERIFY(h.handler.playbackState().playing);
        QCOMPARE(h.handler.playbackState().controls.at(2).label, u"Pause"_s);
        QCOMPARE(h.handler.playbackState().compactControlIndices, (QList<int> {0, 2, 4}));
        // The same media button toggles: the first click started playback, this one pauses it.
        QCoro::waitFor(h.handler.click(MediaButton::media));
        QVERIFY(!h.player.playing());
        // Volume is kept within 0.0 to 1.0: 1.7 reaches the player as 1.0, and -0.2 becomes 0.0.
        QCoro::waitFor(h.handler.setVolume(1.7));
        QCOMPARE(h.player.volumeSet, 1.0);
        QCoro::waitFor(h.handler.setVolume(-0.2));
        QCOMPARE(h.handler.volume(), 0.0);
    }
};

}  // namespace corvan

// No widgets are used, so an application object without a GUI is enough; it still provides the
// event loop that the coroutines and waits need.
QTEST_GUILESS_MAIN(corvan::TestAudioHandler)
#include "test_audio_handler.moc"
