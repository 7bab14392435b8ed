// The paged track list and the playlist list on their own, driven with mouse events.
#include "test_support.h"

#include "screens/playlist_list_paged.h"
#include "screens/track_list_paged.h"
#include "state/playlist_selection_controller.h"
#include "state/track_selection_controller.h"
#include "widgets/artwork_thumb.h"
#include "widgets/modal_layer.h"
#include "widgets/playlist_tile.h"
#include "widgets/pulse_highlight.h"
#include "widgets/top_notice.h"
#include "widgets/track_tile.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Row i gets id i + 1, so ids ascend with the rows and row 3 holds id 4. The prefix changes titles
// only: two lists of the same length have equal ids and paths whatever their prefix.
QList<Track> makeTracks(int count, const QString& prefix = u"Track"_s)
{
    QList<Track> tracks;
    for (int i = 0; i < count; ++i) {
        Track track;
        track.id = i + 1;
        track.title = prefix + u' ' + QString::number(i);
        track.path = u"t%1.mp3"_s.arg(i);
        tracks.append(track);
    }
    return tracks;
}

// Keeps the order in which the rows are given, because the comparisons with selectedIds are
// sensitive to order. Each row must exist in `tracks`, as at() does no bounds handling of its own.
QList<qint64> idsOfRows(const QList<Track>& tracks, std::initializer_list<int> rows)
{
    QList<qint64> ids;
    for (const int row : rows) {
        ids.append(tracks.at(row).id);
    }
    return ids;
}

// Sorts its own by-value copy, leaving the caller's list alone. Since ids ascend with rows, a
// sorted selection can be compared directly with idsOfRows() given rows in ascending order.
QList<qint64> sorted(QList<qint64> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A track list 400 units high in a window that hosts notices.
struct ListHost {
    QWidget window;
    TrackSelectionController selection;
    PlaylistSelectionController playlistSelection;
    // Created with the window as its parent, so nothing here deletes it.
    TrackListPaged* list;
    // Ids the list asked to have played, in order of the requests. An empty list after a gesture
    // shows that it was not taken for a tap.
    QList<qint64> played;
    int toggles = 0;

    // Hooks up the callbacks, shows the window and then waits until the list has measured a row.
    // The tests work out pointer positions and offsets from that height, so they can run only
    // after this wait. The window is 40 units taller than the list, which leaves 20 above and 20
    // below it.
    explicit ListHost(const QList<Track>& tracks, int height = 400)
    {
        // The quota test looks its notice up through this window, so the window has to be marked
        // as a host.
        markAsOverlayHost(&window);
        window.resize(520, height + 40);
        list = new TrackListPaged(selection, playlistSelection, &window);
        list->setGeometry(10, 20, 500, height);
        list->onPlayTrack = [this](const Track& track) { played.append(track.id); };
        list->onTogglePlayPause = [this] { ++toggles; };
        list->setTracks(tracks);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(list->itemExtent().has_value());
    }

    // Dereferences the optional without a check, so it may be called only once a row has been
    // measured, which the constructor waits for.
    qreal extent() const { return *list->itemExtent(); }
    // Gives a point in list coordinates for the current scroll offset. At offset 0 row 2 is
    // centred at 2.5 row heights; after a scroll the same row has another point, so call this
    // again rather than keep the result.
    QPoint rowCentre(int row) const
    {
        return QPoint(200, int(row * extent() - list->scrollOffset() + extent() / 2));
    }
    // The end is that of the rows built so far, not of the whole track list. Arriving there can
    // build more rows and move the end, so repeated calls load page after page.
    void scrollToEnd() const { list->jumpTo(list->maxScrollOffset()); }
};

// `button` is the one whose state changes and `held` the buttons down after the event. A press
// therefore names the button in both, a move passes NoButton with the held one, and a release
// passes the button with NoButton. sendEvent() delivers synchronously, so the effects can be
// checked on return and the event may live on the stack.
void mouse(
    QWidget* widget, QEvent::Type type, const QPoint& at, Qt::MouseButton button, Qt::MouseButtons held)
{
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// A long press with the secondary button (which acts at once), moved over `path`, then released.
void secondaryDrag(QWidget* widget, const QList<QPoint>& path, bool releaseAtEnd = true)
{
    // The path must not be empty, since its first point is where the press lands.
    mouse(widget, QEvent::MouseButtonPress, path.first(), Qt::RightButton, Qt::RightButton);
    // Only the points after the first become moves. To send a move that stays on the spot, give
    // the same point twice.
    for (const QPoint& point : path.mid(1)) {
        mouse(widget, QEvent::MouseMove, point, Qt::NoButton, Qt::RightButton);
    }
    // Without the release the drag stays open, so a caller can look at the state in the middle of
    // it and send the release itself.
    if (releaseAtEnd) {
        mouse(widget, QEvent::MouseButtonRelease, path.last(), Qt::RightButton, Qt::NoButton);
    }
}

}  // namespace

// Qt Test runs each private slot as a test of its own, so a helper added in this section would be
// run as one too. The tests build their own lists and controllers; the cover cache is static and
// has to be cleared by the test that fills it.
class TestTrackList : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fewTracksBuildEveryRow()
    {
        // Ten tracks are fewer than the 15 rows built at first, so the count stops at the list's
        // length and scrolling finds nothing to add.
        ListHost host(makeTracks(10));
        QCOMPARE(host.list->builtRowCount(), 10);
        host.scrollToEnd();
        QCOMPARE(host.list->builtRowCount(), 10);
        QCOMPARE(host.list->visibleCount(), 10);
    }

    // Covers are decoded off the event loop: rows show the placeholder first, and every cover is there
    // once the decodes are in (the list repaints by itself).
    void everyCoverIsPaintedOnceTheLoopTurns()
    {
        QTemporaryDir dir;
        QImage noise(1600, 1600, QImage::Format_RGB32);
        // The fixed seed gives the same picture on each run.
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y) {
            // Format_RGB32 stores one 32-bit QRgb per pixel, which is what allows the cast.
            auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x) {
                const quint32 r = random.generate();
                // Red lies between 200 and 249 while green and blue stay below 40, so the red
                // channel alone tells whether a cover was painted. The three values come from
                // different bits of one random number.
                line[x] = qRgb(200 + int(r % 50), int((r >> 8) % 40), int((r >> 16) % 40));
            }
        }
        QList<Track> tracks = makeTracks(8);  // all on screen
        for (int i = 0; i < tracks.size(); ++i) {
            // The picture is the same for all rows but each has its own path, and decoded covers
            // are looked up by path and size, so eight separate decodes are needed.
            const QString path = dir.filePath(u"cover%1.jpg"_s.arg(i));
            QVERIFY(noise.save(path, "JPEG", 95));
            tracks[i].artworkPath = path;
        }
        // The cache outlives a single list, so it is emptied first; otherwise an earlier decode
        // could satisfy the wait below.
        ArtworkThumb::clearCache();
        ListHost host(tracks, 700);
        // The decoded width depends on the screen's pixel ratio. isDecoded() must be asked with
        // the width the rows use, or the wait would look for an entry that is not made.
        const int pixelSize
            = ArtworkThumb::decodeWidth(ArtworkThumb::rowSize, host.list->devicePixelRatioF());
        // Only the list's own repaints decode: nothing here paints it.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(tracks.cbegin(), tracks.cend(),
                [&](const Track& track) { return ArtworkThumb::isDecoded(*track.artworkPath, pixelSize); }),
            10000);
        // grab() paints the list itself, so it has to come after the wait; taken earlier it could
        // set off the decodes that the list's own repaints are meant to start.
        const QImage shot = host.list->grab().toImage();
        for (int row = 0; row < tracks.size(); ++row) {
            const QRect rect = host.list->rowRect(row);
            // A point 8 units in from the left and top edges of the cover: past the tile's padding
            // horizontally, and up by half a cover from the middle of the row vertically.
            const QPoint inside(rect.left() + TrackTile::padding + 8,
                rect.top() + (rect.height() - 1) / 2 - ArtworkThumb::rowSize / 2 + 8);
            // The grabbed image is in device pixels, hence the scaling of the point. The limit of
            // 150 is 50 below the lowest red written, which leaves room for JPEG loss and scaling.
            // The row number is the message on failure.
            QVERIFY2(
                qRed(shot.pixel(inside * shot.devicePixelRatio())) >= 150, qPrintable(QString::number(row)));
        }
        // Drops the covers whose files vanish with the temporary folder.
        ArtworkThumb::clearCache();
    }

    void rowsAreBuiltAPageAtATime()
    {
        ListHost host(makeTracks(200));
        QCOMPARE(host.list->builtRowCount(), 15);
        // More than 240 units from the end: nothing more.
        host.list->jumpTo(host.list->maxScrollOffset() - 241);
        QCOMPARE(host.list->builtRowCount(), 15);
        // Each jump to the current end adds 60 rows: 15, 75, 135, 195, and then only the 5 that
        // are left. The second 200 shows that a further jump adds nothing.
        for (const int expected : {75, 135, 195, 200, 200}) {
            host.scrollToEnd();
            QCOMPARE(host.list->builtRowCount(), expected);
        }
        // Content height less the viewport: 200 rows less the default list height of 400.
        QCOMPARE(host.list->maxScrollOffset(), 200 * host.extent() - 400);
    }

    void anotherListStartsAgainAtFifteenRows()
    {
        const QList<Track> tracks = makeTracks(200);
        ListHost host(tracks);
        host.scrollToEnd();
        host.scrollToEnd();
        // 15 rows to begin with and 60 for each of the two jumps.
        QCOMPARE(host.list->builtRowCount(), 135);
        // The same list handed in again keeps its rows; another list object starts again.
        host.list->setTracks(tracks);
        QCOMPARE(host.list->builtRowCount(), 135);
        // This list has the same length, ids and paths as the first and differs only in its
        // titles, so starting again cannot hinge on a changed count or changed ids.
        host.list->setTracks(makeTracks(200, u"Other"_s));
        QCOMPARE(host.list->builtRowCount(), 15);
        QCOMPARE(host.list->scrollOffset(), 0.0);
        // Always clamped to the number of tracks.
        host.list->setTracks(makeTracks(4));
        QCOMPARE(host.list->builtRowCount(), 4);
    }

    void keyboardFocusBuildsRowsAndScrollsToThem()
    {
        ListHost host(makeTracks(200));
        host.list->setFocusedIndex(150);
        // Rows are built just as far as the focused one, index 150 being the 151st, and not up to
        // the next page boundary at 195.
        QCOMPARE(host.list->builtRowCount(), 151);
        // The focused row goes to the top of the view if there is enough content below it. Here it
        // is the last row built, so the end of the content is reached first and the maximum offset
        // wins. The value is taken before the wait, so the target stays put while the list
        // scrolls.
        const qreal expected = std::min(150 * host.extent(), host.list->maxScrollOffset());
        QTRY_COMPARE(host.list->scrollOffset(), expected);
        QVERIFY(host.list->rowRect(150).intersects(host.list->rect()));
        // Back to a row that is built: the view follows.
        host.list->setFocusedIndex(20);
        // Enough rows follow row 20 for it to reach the top, so no clamping is needed here.
        QTRY_COMPARE(host.list->scrollOffset(), 20 * host.extent());
    }

    void indexUnderThePointerIsClamped()
    {
        ListHost host(makeTracks(30));
        const int last = host.list->builtRowCount() - 1;
        QCOMPARE(host.list->_indexFromGlobal(host.list->mapToGlobal(QPoint(5, -50)), last), 0);
        QCOMPARE(host.list->_indexFromGlobal(host.list->mapToGlobal(host.rowCentre(2)), last), 2);
        // A point far below is clamped to just inside the viewport's bottom edge of 400, so the
        // answer is the last row in view and not the last one built. With rows 72 units high, for
        // example, 399.99 / 72 gives row 5.
        QCOMPARE(host.list->_indexFromGlobal(host.list->mapToGlobal(QPoint(5, 5000)), last),
            int(std::floor(399.99 / host.extent())));
        // A last index of -1 stands for a list without rows, and the answer is then -1 rather than
        // row 0.
        QCOMPARE(host.list->_indexFromGlobal(host.list->mapToGlobal(QPoint(5, 5)), -1), -1);
        host.list->jumpTo(host.extent() * 3);
        // The scroll offset is added to the pointer position: three row heights scrolled away put
        // row 3 at the top of the view.
        QCOMPARE(host.list->_indexFromGlobal(host.list->mapToGlobal(QPoint(5, 1)), last), 3);
        // Without a measured row height nothing is under the pointer.
        TrackSelectionController selection;
        PlaylistSelectionController playlists;
        TrackListPaged unshown(selection, playlists, nullptr);
        // The list has tracks but was never shown, so the missing row height is the only reason
        // for the -1 below.
        unshown.setTracks(makeTracks(5));
        QCOMPARE(unshown._indexFromGlobal(QPoint(0, 0), 4), -1);
    }

    void longPressAndDragSelectsARange()
    {
        const QList<Track> tracks = makeTracks(30);
        ListHost host(tracks, 600);
        // A playlist selection is active beforehand so that the test can see it end when the track
        // selection starts.
        host.playlistSelection.startSelection(77);
        // A held primary button becomes a long press after 500 ms.
        mouse(host.list, QEvent::MouseButtonPress, host.rowCentre(3), Qt::LeftButton, Qt::LeftButton);
        // The wait runs the event loop, without which the long press timer could not fire.
        QTRY_VERIFY(host.list->isDragging());
        QCOMPARE(host.selection.state(), (TrackSelectionState {true, idsOfRows(tracks, {3})}));
        QVERIFY(!host.playlistSelection.state().selectionMode);
        mouse(host.list, QEvent::MouseMove, host.rowCentre(5), Qt::NoButton, Qt::LeftButton);
        mouse(host.list, QEvent::MouseMove, host.rowCentre(7), Qt::NoButton, Qt::LeftButton);
        // No event lands on rows 4 and 6. The drag fills in the whole range between the anchor and
        // the pointer, so a fast move leaves no gaps.
        QCOMPARE(host.selection.state().selectedIds, idsOfRows(tracks, {3, 4, 5, 6, 7}));
        // Back towards the anchor removes what the drag added.
        mouse(host.list, QEvent::MouseMove, host.rowCentre(5), Qt::NoButton, Qt::LeftButton);
        QCOMPARE(host.selection.state().selectedIds, idsOfRows(tracks, {3, 4, 5}));
        mouse(host.list, QEvent::MouseButtonRelease, host.rowCentre(5), Qt::LeftButton, Qt::NoButton);
        QVERIFY(!host.list->isDragging());
        // The release that ends a drag must not count as a tap on row 5.
        QVERIFY(host.played.isEmpty());
    }

    void dragKeepsWhatWasSelectedBefore()
    {
        const QList<Track> tracks = makeTracks(30);
        ListHost host(tracks, 600);
        host.selection.setSelection(idsOfRows(tracks, {1, 9}));
        secondaryDrag(host.list, {host.rowCentre(4), host.rowCentre(5), host.rowCentre(6)}, false);
        // The drag adds its range of 4 to 6 to rows 1 and 9, which stay although they lie outside
        // it. Sorting takes the order of selection out of the comparison.
        QCOMPARE(sorted(host.selection.state().selectedIds), idsOfRows(tracks, {1, 4, 5, 6, 9}));
        // One move from row 6 straight to row 2 covers the range 2 to 6; rows 4 to 6 were already
        // selected and must not appear twice.
        secondaryDrag(host.list, {host.rowCentre(6), host.rowCentre(2)}, true);
        // Dragging over a row selected before the drag and back never removes it.
        QCOMPARE(sorted(host.selection.state().selectedIds), idsOfRows(tracks, {1, 2, 3, 4, 5, 6, 9}));
    }

    void tapsFollowSelectionModeAndTheCurrentRow()
    {
        const QList<Track> tracks = makeTracks(20);
        ListHost host(tracks);
        PlaybackViewState playback;
        playback.currentTrack = tracks.at(0);
        playback.isPlaying = true;
        host.list->setPlayback(playback);
        QVERIFY(host.list->isRowCurrent(0));
        QVERIFY(host.list->pulse().isRunning());
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(0));
        // A tap on the current row toggles play and pause instead of starting the track again.
        QCOMPARE(host.toggles, 1);
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(2));
        QCOMPARE(host.played, QList<qint64> {tracks.at(2).id});

        // While a playlist plays, no row of this list is current.
        playback.scope = PlaybackScope::forPlaylist(5);
        host.list->setPlayback(playback);
        QVERIFY(!host.list->isRowCurrent(0));
        QVERIFY(!host.list->pulse().isActive());
        // The current track is still track 0, but the scope now belongs to a playlist. The same
        // tap that toggled before therefore asks for the track to be played.
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(0));
        QCOMPARE(host.played, (QList<qint64> {tracks.at(2).id, tracks.at(0).id}));

        // In selection mode a tap toggles; the only selected row toggled off ends the mode.
        host.selection.startSelection(tracks.at(3).id);
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(4));
        QCOMPARE(host.selection.state().selectedIds, idsOfRows(tracks, {3, 4}));
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(4));
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(3));
        // Taking row 4 and then row 3 out leaves nothing selected, and the state is back to its
        // default with selection mode off.
        QCOMPARE(host.selection.state(), TrackSelectionState {});
        // Neither count moved during the selection taps, so none of them reached playback.
        QCOMPARE(host.played.size(), 2);
        QCOMPARE(host.toggles, 1);
    }

    void markedRowsIgnoreTapsOutsideSelectionMode()
    {
        test::TestDirs dirs;
        QList<Track> tracks = makeTracks(5);
        for (Track& track : tracks) {
            track.hasLocalFile = false;  // known from sync, not on this device
        }
        ListHost host(tracks);
        TrackListSyncContext context;
        context.storagePath = dirs.makeFolder(u"music"_s);
        context.syncPossible = true;
        host.list->setSyncContext(context);
        // With sync possible, a track without a local file gets the first marker. The quota status
        // further down replaces it with the second on the same row.
        QCOMPARE(host.list->markersAt(1), (TrackSyncMarkers {true, false, false}));
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(1));
        QVERIFY(host.played.isEmpty());
        host.selection.startSelection(tracks.at(0).id);
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, host.rowCentre(1));
        // Marked rows can still be selected, although a tap outside selection mode does not play
        // them.
        QCOMPARE(host.selection.state().selectedIds, idsOfRows(tracks, {0, 1}));
        // Selection mode has to end here, or the tap on the marker below would fall under the
        // selection rules.
        host.selection.clear();

        // The quota marker raises the quota notice.
        context.sync.status = SyncStatus::quotaExceeded;
        host.list->setSyncContext(context);
        QCOMPARE(host.list->markersAt(1), (TrackSyncMarkers {false, true, false}));
        // Derived from the row's own rectangle, so the click hits the marker wherever the layout
        // puts it.
        const QRect marker = TrackTile::markerRect(host.list->rowRect(1));
        QTest::mouseClick(host.list, Qt::LeftButton, Qt::NoModifier, marker.center());
        QVERIFY(TopNotice::current(&host.window) != nullptr);
        QCOMPARE(TopNotice::current(&host.window)->text(), u"Sync limits exceeded."_s);
        QVERIFY(host.played.isEmpty());
    }

    void dragNearTheBottomEdgeScrollsAndExtendsTheSelection()
    {
        const QList<Track> tracks = makeTracks(60);
        ListHost host(tracks);
        // Ten units above the bottom edge of the 400-unit list, well inside the edge zone.
        const QPoint nearBottom(200, 400 - 10);
        // A press inside the edge zone scrolls nothing until the pointer moves.
        secondaryDrag(host.list, {nearBottom, nearBottom}, false);
        QCOMPARE(host.list->autoScrollVelocity(), 0.0);
        QVERIFY(!host.list->autoScrollTimer().isActive());
        // Ends the first drag and empties the selection, so that the counts below come from the
        // second drag alone.
        mouse(host.list, QEvent::MouseButtonRelease, nearBottom, Qt::RightButton, Qt::NoButton);
        host.selection.clear();

        secondaryDrag(host.list, {host.rowCentre(1), nearBottom}, false);
        // The speed grows with the depth of the pointer in the edge zone. Ten units from the edge
        // is 46 of 56 units deep, so it is 2 + 16 * 46 / 56, or about 15.14 per tick; at the edge
        // itself the formula would give 18.
        const qreal speed = 2 + 16 * (46.0 / 56.0);
        QVERIFY(qAbs(host.list->autoScrollVelocity() - speed) < 1e-9);
        QVERIFY(host.list->autoScrollTimer().isActive());
        QCOMPARE(host.list->autoScrollTimer().interval(), TrackListPaged::autoScrollTickMs);
        // One tick moves the view by the speed and selects what came under the still pointer.
        const qreal before = host.list->scrollOffset();
        // Called directly, without the event loop running in between, so exactly one step is
        // measured.
        host.list->_autoScrollTick();
        QVERIFY(qAbs(host.list->scrollOffset() - before - speed) < 1e-9);
        const int under = int((390 + host.list->scrollOffset()) / host.extent());
        // The drag began at row 1, so the rows 1 to `under` are selected, and their number equals
        // `under`. If the pointer is over row 5, that makes five rows.
        QCOMPARE(host.selection.state().selectedIds.size(), qsizetype(under));
        // Left running it reaches the end of the list, loading rows on the way.
        QTRY_VERIFY_WITH_TIMEOUT(
            host.list->builtRowCount() == 60 && host.list->scrollOffset() == host.list->maxScrollOffset(),
            30000);
        // All 60 rows except row 0, which lies above the anchor.
        QCOMPARE(host.selection.state().selectedIds.size(), 59);
        mouse(host.list, QEvent::MouseButtonRelease, nearBottom, Qt::RightButton, Qt::NoButton);
        QVERIFY(!host.list->autoScrollTimer().isActive());
        QCOMPARE(host.list->autoScrollVelocity(), 0.0);
    }

    void scrollbarShowsWhileScrolling()
    {
        ListHost host(makeTracks(100));
        QVERIFY(!host.list->isScrollbarVisible());
        host.list->jumpTo(120);
        QVERIFY(host.list->isScrollbarVisible());
        QCOMPARE(host.list->scrollbarTimer().interval(), PagedListView::scrollbarHideMs);
        // The bar has to be hidden again before the next step, so that its showing up there is due
        // to the animated scroll.
        QTRY_VERIFY(!host.list->isScrollbarVisible());
        // An animated scroll ends with the shorter timer.
        host.list->animateTo(40, 50, QEasingCurve::OutCubic);
        QVERIFY(host.list->isScrollbarVisible());
        // The shorter interval is set when the animation ends, so it can be checked only after
        // this wait.
        QTRY_VERIFY(!host.list->isScrollAnimating());
        QCOMPARE(host.list->scrollbarTimer().interval(), PagedListView::scrollbarEndHideMs);
        // The thumb can be dragged.
        host.list->jumpTo(0);
        // At offset 0 the thumb sits at the top of its track, so a point close to the top right
        // corner lands on it.
        const QPoint thumb(host.list->width() - 5, 10);
        mouse(host.list, QEvent::MouseButtonPress, thumb, Qt::LeftButton, Qt::LeftButton);
        mouse(host.list, QEvent::MouseMove, thumb + QPoint(0, 100), Qt::NoButton, Qt::LeftButton);
        mouse(host.list, QEvent::MouseButtonRelease, thumb + QPoint(0, 100), Qt::LeftButton, Qt::NoButton);
        QVERIFY(host.list->scrollOffset() > 0);
        // The thumb was dragged part of the way only, and no further page was loaded.
        QCOMPARE(host.list->builtRowCount(), 15);
    }

    void hoverFollowsThePointer()
    {
        ListHost host(makeTracks(10));
        mouse(host.list, QEvent::MouseMove, host.rowCentre(2), Qt::NoButton, Qt::NoButton);
        QCOMPARE(host.list->hoveredRow(), 2);
        // Sent by hand, since the simulated moves do not involve a real pointer that could leave
        // the widget.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(host.list, &leave);
        QCOMPARE(host.list->hoveredRow(), -1);
    }

    void playlistRowsPlaySelectAndOpen()
    {
        QWidget window;
        TrackSelectionController tracks;
        PlaylistSelectionController selection;
        auto* list = new PlaylistListPaged(selection, tracks, &window);
        window.resize(420, 400);
        list->setGeometry(0, 0, 420, 400);
        QList<Playlist> playlists;
        for (qint64 id : {11, 12, 13}) {
            Playlist playlist;
            playlist.id = id;
            playlist.name = u"P"_s + QString::number(id);
            playlists.append(playlist);
        }
        list->setPlaylists(playlists);
        QList<qint64> played;
        QList<qint64> opened;
        list->onPlayPlaylist = [&](const Playlist& p) { played.append(p.id); };
        list->onOpenPlaylist = [&](const Playlist& p) { opened.append(p.id); };
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(list->itemExtent().has_value());
        // Uses the row's current rectangle, with an x that keeps clear of the button that opens a
        // playlist.
        const auto centre = [&](int row) { return QPoint(150, list->rowRect(row).center().y()); };
        // A context menu event with the mouse as its reason, which the list treats as a long press
        // that acts at once.
        const auto longPress = [&](int row) {
            QContextMenuEvent event(QContextMenuEvent::Mouse, centre(row), list->mapToGlobal(centre(row)));
            QCoreApplication::sendEvent(list, &event);
        };

        QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, centre(1));
        QTest::mouseClick(
            list, Qt::LeftButton, Qt::NoModifier, PlaylistTile::moreButtonRect(list->rowRect(2)).center());
        QCOMPARE(played, QList<qint64> {12});
        // The click on row 2's button opens playlist 13 without also playing it: `played` holds
        // only 12.
        QCOMPARE(opened, QList<qint64> {13});

        // A long press starts selecting (ending a track selection); in selection mode it does nothing.
        tracks.startSelection(4);
        longPress(0);
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {11}}));
        QVERIFY(!tracks.state().selectionMode);
        longPress(2);
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {11}}));
        QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, centre(2));
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {11, 13}}));
        // The tap on row 2 changed the selection and did not start playback.
        QCOMPARE(played.size(), 1);

        // A held primary button is a long press too.
        selection.clear();
        QTest::mousePress(list, Qt::LeftButton, Qt::NoModifier, centre(1));
        QTRY_COMPARE(selection.state(), (PlaylistSelectionState {true, {12}}));
        QTest::mouseRelease(list, Qt::LeftButton, Qt::NoModifier, centre(1));
        // The release after a long press must not count as a tap, which in selection mode would
        // take playlist 12 out again.
        QCOMPARE(selection.state(), (PlaylistSelectionState {true, {12}}));

        // The playing playlist's row is current and pulses.
        PlaybackViewState playback;
        // No current track is set: the scope alone decides which playlist row is current, and
        // playlist 13 is in row 2.
        playback.scope = PlaybackScope::forPlaylist(13);
        playback.isPlaying = true;
        list->setPlayback(playback);
        QVERIFY(list->isRowCurrent(2));
        QVERIFY(!list->isRowCurrent(0));
        QVERIFY(list->pulse().isRunning());
        // Once playback is no longer scoped to a playlist, no row here is current and the pulse
        // stops, even though isPlaying is still true.
        playback.scope = PlaybackScope::allTracks();
        list->setPlayback(playback);
        QVERIFY(!list->isRowCurrent(2));
        QVERIFY(!list->pulse().isActive());
    }
};

}  // namespace corvan

// Supplies main() with the application object the widgets need. The .moc include after it is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(corvan::TestTrackList)
#include "test_track_list.moc"
