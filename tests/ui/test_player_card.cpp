// The player card on the offscreen platform, driven with mouse events; its actions are recorded.
#include "test_support.h"

#include "theme/app_theme.h"
#include "widgets/elided_label.h"
#include "widgets/modal_layer.h"
#include "widgets/player_card.h"
#include "widgets/scan_indicator.h"
#include "widgets/seek_bar.h"
#include "widgets/volume_control.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Drives a PlayerCard with synthetic mouse events and checks both what it shows and which actions
// it calls. Each test builds its own CardHost, which places the card in a shown window and points
// the card's action callbacks at a Recorder, so no player stands behind the card. Tests feed a
// PlaybackViewState in through setState, mostly one built by playing, send events to the child
// widgets and compare the recorded calls. As nothing answers an action, the given state stays what
// the test last set.
struct Recorder {
    QList<qint64> seeks;
    QStringList calls;
    QList<double> volumes;
};

// A card in a window that hosts its pop-ups, 40 units of padding around a 400-unit seek bar.
struct CardHost {
    QWidget window;
    // Owned by window through Qt's parent link; this pointer only gives access.
    PlayerCard* card;
    Recorder recorded;

    CardHost()
    {
        markAsOverlayHost(&window);
        auto* layout = new QVBoxLayout(&window);
        // The 200 units above the card leave room for the volume pop-up, which opens upwards from
        // its icon.
        layout->setContentsMargins(0, 200, 0, 0);
        card = new PlayerCard(&window);
        layout->addWidget(card);
        // 440 minus the 40 units of padding gives the 400-unit seek bar. The x positions in the
        // seek tests are worked out from that width, so changing this number shifts their expected
        // times.
        window.resize(440, 420);
        PlayerActions& actions = card->actions;
        // The callbacks capture this. The QWidget member makes the host impossible to copy, so the
        // captured address holds for as long as the host exists.
        actions.seek = [this](Milliseconds position) { recorded.seeks.append(position.count()); };
        actions.previousTrack = [this] { recorded.calls.append(u"previous"_s); };
        actions.togglePlayPause = [this] { recorded.calls.append(u"playPause"_s); };
        actions.nextTrack = [this] { recorded.calls.append(u"next"_s); };
        actions.toggleShuffle = [this] { recorded.calls.append(u"shuffle"_s); };
        actions.toggleRepeat = [this] { recorded.calls.append(u"repeat"_s); };
        actions.setVolume = [this](double volume) { recorded.volumes.append(volume); };
        window.show();
        // The tests read isVisible, widths and pop-up positions, which mean something only once
        // the window is shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    template <class T = QWidget>
    T* child(const QString& name) const
    {
        // Matches the object name and the type T together, and gives null when no descendant fits
        // both.
        return card->findChild<T*>(name);
    }
    SeekBar* seekBar() const { return card->seekBar(); }
};

// Builds a playing state for a track with a title but no artist. An empty durationMs leaves the
// state's duration unset, while zero is stored as a real value, so the two cases stay distinct for
// the card.
PlaybackViewState playing(
    qint64 positionMs, std::optional<qint64> durationMs, RepeatMode repeat = RepeatMode::all)
{
    PlaybackViewState state;
    Track track;
    track.id = 7;
    track.title = u"Glass Harbour"_s;
    state.currentTrack = track;
    state.isPlaying = true;
    state.position = Milliseconds(positionMs);
    if (durationMs) {
        state.duration = Milliseconds(*durationMs);
    }
    state.repeatMode = repeat;
    return state;
}

// x is in the widget's own coordinates and loses any fraction; the height is always the middle of
// the widget.
void press(QWidget* widget, qreal x, Qt::MouseButton button = Qt::LeftButton)
{
    QTest::mousePress(widget, button, Qt::NoModifier, QPoint(int(x), widget->height() / 2));
}
void move(QWidget* widget, qreal x)
{
    // QTest::mouseMove does not carry the pressed button; a drag needs it.
    const QPointF local(x, widget->height() / 2.0);
    // A move names no button as its cause but lists the left one as held. sendEvent delivers at
    // once, so a test can check the result on its next line.
    QMouseEvent event(
        QEvent::MouseMove, local, widget->mapToGlobal(local), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}
void release(QWidget* widget, qreal x)
{
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, QPoint(int(x), widget->height() / 2));
}
// Hands the event straight to the widget, so hover logic runs without a real pointer. No Leave
// goes to the widget entered before; a test sends that itself with leave.
void enter(QWidget* widget)
{
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent event(local, local, widget->mapToGlobal(local));
    QCoreApplication::sendEvent(widget, &event);
}
void leave(QWidget* widget)
{
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the same name plus _data supplies its
// rows. Rename both halves of such a pair together.
class TestPlayerCard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void withoutTrackShowsPlaceholdersAndOnlyShuffleWorks()
    {
        CardHost host;
        QVERIFY(host.child(u"skeleton"_s)->isVisible());
        QVERIFY(!host.child(u"trackTitle"_s)->isVisible());
        QCOMPARE(host.child<ElidedLabel>(u"artistLabel"_s)->text(), QString());
        QVERIFY(!host.seekBar()->isSeekEnabled());
        // These four clicks must record nothing. The comparison after the shuffle click checks
        // both halves, since a call from one of them would stand before "shuffle" in the list.
        for (const QString& name :
            {u"previousButton"_s, u"playPauseButton"_s, u"nextButton"_s, u"repeatButton"_s}) {
            QTest::mouseClick(host.child(name), Qt::LeftButton);
        }
        QTest::mouseClick(host.child(u"shuffleButton"_s), Qt::LeftButton);
        QCOMPARE(host.recorded.calls, (QStringList {u"shuffle"_s}));
        for (const QString& name : {u"previousButton"_s, u"nextButton"_s, u"repeatButton"_s}) {
            QCOMPARE(host.child<PlayerControl>(name)->color(), PlayerCard::disabledColor);
        }
        // The play circle keeps its look; its icon is dark on the primary colour.
        QCOMPARE(host.child<PlayerControl>(u"playPauseButton"_s)->color(), QColor(theme::onPrimary));
        QCOMPARE(host.child<PlayerControl>(u"shuffleButton"_s)->color(), QColor(theme::mutedText));

        // Repeat one turns shuffle off even without a track.
        PlaybackViewState repeatOne;
        repeatOne.repeatMode = RepeatMode::one;
        host.card->setState(repeatOne);
        QTest::mouseClick(host.child(u"shuffleButton"_s), Qt::LeftButton);
        // The one call is still the earlier shuffle click, so this second click added nothing.
        QCOMPARE(host.recorded.calls.size(), 1);
        QCOMPARE(host.child<PlayerControl>(u"shuffleButton"_s)->color(), PlayerCard::disabledColor);
    }

    // A clicked track that is fetched before it plays takes the title slot with a sweeping line under it,
    // also over the track still current; once it plays (or could not be fetched) the line goes.
    void trackBeingFetchedShowsLoading()
    {
        CardHost host;
        auto* loading = host.child<ScanIndicator>(u"loadingIndicator"_s);
        QVERIFY(loading && !loading->isScanning());
        // The state carries both tracks at once: number 7 as the current one and number 8 as the
        // one being fetched. The labels must follow number 8.
        PlaybackViewState fetching = playing(1000, 5000);
        Track next;
        next.id = 8;
        next.title = u"Northern Line"_s;
        next.artist = u"Tide"_s;
        fetching.loadingTrack = next;
        host.card->setState(fetching);
        QVERIFY(loading->isScanning() && loading->isVisible());
        QCOMPARE(host.child<ElidedLabel>(u"trackTitle"_s)->text(), u"Northern Line"_s);
        QCOMPARE(host.child<ElidedLabel>(u"artistLabel"_s)->text(), u"Tide"_s);
        // playing leaves loadingTrack unset, and that alone must stop the line and bring the
        // current track's title back.
        host.card->setState(playing(0, 5000));
        QVERIFY(!loading->isScanning());
        QCOMPARE(host.child<ElidedLabel>(u"trackTitle"_s)->text(), u"Glass Harbour"_s);
    }

    void withTrackEveryControlActs()
    {
        CardHost host;
        PlaybackViewState state = playing(3000, 185000);
        state.shuffleEnabled = true;
        host.card->setState(state);
        QVERIFY(host.child(u"trackTitle"_s)->isVisible());
        QVERIFY(!host.child(u"skeleton"_s)->isVisible());
        QCOMPARE(host.child<ElidedLabel>(u"trackTitle"_s)->text(), u"Glass Harbour"_s);
        QCOMPARE(host.child<ElidedLabel>(u"elapsedTime"_s)->text(), u"00:03"_s);
        // 185 seconds minus 3 leaves 182, which is 3 minutes and 2 seconds.
        QCOMPARE(host.child<ElidedLabel>(u"remainingTime"_s)->text(), u"-03:02"_s);
        // The track from playing has no artist, so the label falls back to this text. Without a
        // track it stays empty instead.
        QCOMPARE(host.child<ElidedLabel>(u"artistLabel"_s)->text(), u"Unknown artist"_s);
        QCOMPARE(host.child<PlayerControl>(u"playPauseButton"_s)->iconName(), u"pause"_s);
        QCOMPARE(host.child<PlayerControl>(u"shuffleButton"_s)->color(), QColor(theme::primary));
        // Repeat all, the default in playing, carries no badge; only repeat one is marked, further
        // down.
        QCOMPARE(host.child<PlayerControl>(u"repeatButton"_s)->badge(), QString());
        for (const QString& name : {u"shuffleButton"_s, u"previousButton"_s, u"playPauseButton"_s,
                 u"nextButton"_s, u"repeatButton"_s}) {
            QTest::mouseClick(host.child(name), Qt::LeftButton);
        }
        // The list is compared in click order, which also proves that each button triggers its own
        // action and does so once.
        QCOMPARE(host.recorded.calls,
            (QStringList {u"shuffle"_s, u"previous"_s, u"playPause"_s, u"next"_s, u"repeat"_s}));

        host.card->setState(playing(3000, 185000, RepeatMode::one));
        QCOMPARE(host.child<PlayerControl>(u"repeatButton"_s)->badge(), u"1"_s);
        QCOMPARE(host.child<PlayerControl>(u"repeatButton"_s)->color(), QColor(theme::primary));
        QCOMPARE(host.child<PlayerControl>(u"shuffleButton"_s)->color(), PlayerCard::disabledColor);
        // Drops the five earlier calls, so the check below sees only the click that follows.
        host.recorded.calls.clear();
        QTest::mouseClick(host.child(u"shuffleButton"_s), Qt::LeftButton);
        QVERIFY(host.recorded.calls.isEmpty());
    }

    // An unknown length and a length of zero must look the same to the user, as neither gives a
    // fraction to show or seek to.
    void unknownDurationDisablesTheSeekBar_data()
    {
        QTest::addColumn<std::optional<qint64>>("durationMs");
        QTest::newRow("unknown") << std::optional<qint64>();
        QTest::newRow("zero") << std::optional<qint64>(0);
    }

    void unknownDurationDisablesTheSeekBar()
    {
        QFETCH(std::optional<qint64>, durationMs);
        CardHost host;
        host.card->setState(playing(3000, durationMs));
        QVERIFY(!host.seekBar()->isSeekEnabled());
        QCOMPARE(host.seekBar()->shownProgress(), 0.0);
        // Three quarters along the bar, far from the shown progress of 0, where a tap would seek
        // if the bar were enabled.
        press(host.seekBar(), 300);
        release(host.seekBar(), 300);
        QVERIFY(host.recorded.seeks.isEmpty());
        // The position is already at 3 seconds, yet the remaining time stays at zero rather than
        // counting past the end.
        QCOMPARE(host.child<ElidedLabel>(u"remainingTime"_s)->text(), u"-00:00"_s);
    }

    // The rows place the limit somewhere between 28 and 40 units without fixing it exactly. The
    // negative row checks that distance counts on both sides of the position.
    void tapSeeksOnlyAwayFromThePosition_data()
    {
        QTest::addColumn<qreal>("distance");
        QTest::addColumn<bool>("seeks");
        QTest::newRow("20 units away") << 20.0 << false;
        QTest::newRow("28 units away") << 28.0 << false;
        QTest::newRow("40 units away") << 40.0 << true;
        QTest::newRow("40 units before") << -40.0 << true;
    }
    void tapSeeksOnlyAwayFromThePosition()
    {
        QFETCH(qreal, distance);
        QFETCH(bool, seeks);
        CardHost host;
        QCOMPARE(host.seekBar()->width(), 400);
        host.card->setState(playing(100000, 200000));  // progress 0.5: x = 200
        const qreal x = 200 + distance;
        press(host.seekBar(), x);
        release(host.seekBar(), x);
        // A tap maps x linearly to time. 40 units after the middle is x = 240, so 200000 * 240 /
        // 400 = 120000 ms; 40 units before it is x = 160, so 80000 ms. Taps close to the position
        // record nothing.
        QCOMPARE(host.recorded.seeks,
            seeks ? QList<qint64> {qint64(std::llround(200000 * x / 400))} : QList<qint64> {});
    }

    void dragStartedFarSeeksOnce()
    {
        CardHost host;
        host.card->setState(playing(20000, 200000));  // x = 40
        // 260 units away from the shown position, so this press does not take hold of the bar. It
        // counts as a tap at 300, which is 200000 * 300 / 400 = 150000 ms, and the moves and the
        // release at 100 must not change or repeat that.
        press(host.seekBar(), 300);
        for (const qreal x : {310.0, 330.0, 360.0, 100.0}) {
            move(host.seekBar(), x);
        }
        release(host.seekBar(), 100);
        QCOMPARE(host.recorded.seeks, (QList<qint64> {150000}));
        QVERIFY(!host.seekBar()->isDragging());
        QVERIFY(!host.seekBar()->seekTimer().isActive());
    }

    void scrubbingCoalescesSeeks()
    {
        CardHost host;
        host.card->setState(playing(100000, 200000));  // x = 200
        // Only 5 units from the position, so the press takes hold of the bar and, unlike a distant
        // one, does not seek by itself.
        press(host.seekBar(), 205);
        move(host.seekBar(), 230);
        move(host.seekBar(), 250);
        move(host.seekBar(), 260);
        // Nothing sent while the pointer moves; the bar follows the pointer.
        QVERIFY(host.seekBar()->isDragging());
        QVERIFY(host.recorded.seeks.isEmpty());
        // The last move ended at 260, and 260 / 400 = 0.65. The same fraction waits as the pending
        // seek and later becomes 130000 of 200000 ms.
        QCOMPARE(host.seekBar()->shownProgress(), 0.65);
        QCOMPARE(host.seekBar()->pendingFraction(), std::optional<double>(0.65));
        QVERIFY(host.seekBar()->seekTimer().isActive());
        QCOMPARE(host.seekBar()->seekTimer().interval(), SeekBar::seekDelayMs);
        // The pointer rests: one seek when the timer fires.
        QTRY_COMPARE(host.recorded.seeks, (QList<qint64> {130000}));
        // Sending clears the pending fraction while the drag goes on, so the same place is not
        // sent twice.
        QVERIFY(!host.seekBar()->pendingFraction());
        // More movement, then release before the timer: the release sends it at once.
        move(host.seekBar(), 300);
        move(host.seekBar(), 320);
        release(host.seekBar(), 320);
        // 320 of 400 units is 160000 ms. The position at 300 was replaced before the timer fired
        // and never appears.
        QCOMPARE(host.recorded.seeks, (QList<qint64> {130000, 160000}));
        QVERIFY(!host.seekBar()->isDragging());
        QVERIFY(!host.seekBar()->seekTimer().isActive());
        // Released: the bar shows the given progress again.
        QCOMPARE(host.seekBar()->shownProgress(), 0.5);
    }

    void volumePopupSurvivesTheMoveFromIconToPopup()
    {
        CardHost host;
        VolumeControl* volume = host.card->volumeControl();
        enter(volume);
        QWidget* popup = volume->popup();
        QVERIFY(popup != nullptr && popup->isVisible());
        QCOMPARE(popup->size(), QSize(VolumeControl::popupWidth, VolumeControl::popupHeight));
        // Its bottom centre sits 12 units above the icon's top centre.
        const QPoint iconTop = volume->mapTo(
            &host.window, QPoint(volume->width() / 2, (volume->height() - VolumeControl::iconSize) / 2));
        // QRect::bottom is the last row inside the rectangle, so adding 1 gives the true lower
        // edge.
        QCOMPARE(popup->geometry().bottom() + 1, iconTop.y() - VolumeControl::popupGap);
        // QRect::center rounds down for an even width, hence the 1. A rectangle 40 wide at x = 100
        // has its middle at 120, but center gives (100 + 139) / 2 = 119.
        QCOMPARE(popup->geometry().center().x(), iconTop.x() - 1);

        leave(volume);
        QVERIFY(volume->hideTimer().isActive());
        QCOMPARE(volume->hideTimer().interval(), VolumeControl::hideDelayMs);
        enter(popup);
        QVERIFY(!volume->hideTimer().isActive());
        // Twice the delay, so a hide timer that was still running would have fired by now.
        QTest::qWait(VolumeControl::hideDelayMs * 2);
        QCOMPARE(volume->popup(), popup);

        // The slider: the top is full volume, the bottom silence; every movement is sent.
        QTest::mousePress(popup, Qt::LeftButton, Qt::NoModifier, QPoint(popup->width() / 2, 16));
        QTest::mousePress(
            popup, Qt::LeftButton, Qt::NoModifier, QPoint(popup->width() / 2, popup->height() - 16));
        // Both presses land 16 units inside the edges and must already give the full range, so the
        // slider's ends lie no closer to the edges than that.
        QCOMPARE(host.recorded.volumes, (QList<double> {1.0, 0.0}));
        QCOMPARE(volume->shownValue(), 0.0);

        leave(popup);
        QTRY_VERIFY(volume->popup() == nullptr);
    }

    void volumePopupHidesAfterLeavingTheIcon()
    {
        CardHost host;
        VolumeControl* volume = host.card->volumeControl();
        enter(volume);
        QVERIFY(volume->popup() != nullptr);
        leave(volume);
        // Leaving only starts the hide timer. The pop-up has to outlast this moment, or the
        // pointer could never cross the gap to reach it.
        QVERIFY(volume->popup() != nullptr);
        QTRY_VERIFY(volume->popup() == nullptr);
        // A given volume replaces the shown value.
        PlaybackViewState state = playing(0, 1000);
        state.volume = 0.4;
        host.card->setState(state);
        QCOMPARE(volume->shownValue(), 0.4);
    }
};

}  // namespace corvan

// Creates the application object before the tests run, which widgets require.
QTEST_MAIN(corvan::TestPlayerCard)
#include "test_player_card.moc"
