// Home screen and track list benchmarks on the offscreen platform. Prints `name: value` lines.
//   ui_bench list [tracks]    the paged track list over in-memory tracks (default 100000): one frame at the
//                             top, in the middle and at the end; the paging step; memory
//   ui_bench home [tracks]    a storage whose database holds that many tracks: selecting it to the first
//                             painted home screen, one frame of the home screen, typing to the repainted
//                             list, a new file found by the re-check; each with the longest event-loop stall
//   ui_bench rescan <folder>  a real storage folder with playback (mpv, null output), its whole library as
//                             the queue: a new file found by the re-check (the queue follows the library)
//   ui_bench switch <folder A> <folder B> [rounds]   switching between two real storages with playback:
//                             each switch to the first frame of the other's tracks, its longest stall
//   ui_bench overlay [tracks] [entries]   opening the playlist overlay of a playlist of that many entries
//                             (default 5000) in a storage of that many tracks, and a library change while
//                             it is open
//   ui_bench drag [tracks] [rows]   selecting that many rows (default 10000) by a drag down the track list
//   ui_bench sync-screen <service URL> <folder> [rounds]   the Account & Sync screen opened (and closed
//                             again) while the first sync of a real storage folder runs against
//                             corvan-sync-service on loopback, with the session's key store (see
//                             bench/run_ui_sync.sh, which provides both)
#include "app.h"
#include "composition_root.h"
#include "mpv_audio_player.h"
#include "process_heap.h"
#include "qtkeychain_secure_key_store.h"
#include "routes.h"
#include "screens/home_screen.h"
#include "screens/playlist_overlay.h"
#include "screens/sync_settings_screen.h"
#include "screens/track_list_paged.h"
#include "services/auth_session_store.h"
#include "services/corvan_audio_handler.h"
#include "services/e2ee_session_store.h"
#include "services/library_database.h"
#include "stall_meter.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/playlist_selection_controller.h"
#include "state/search_query_provider.h"
#include "state/search_results_provider.h"
#include "state/storage_controller.h"
#include "state/sync_controller.h"
#include "state/track_selection_controller.h"
#include "state/vaults_controller.h"
#include "taglib_tag_reader.h"
#include "wait_until.h"
#include "widgets/artwork_thumb.h"
#include "widgets/modal_layer.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

// Resident memory now, from /proc/self/status (kB → MB).
double rssMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return -1;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

double msSince(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Paints the widget into an image `runs` times; the median time of one frame in ms.
double frameMs(QWidget& widget, int runs = 60)
{
    QImage target(widget.size() * widget.devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(widget.devicePixelRatioF());
    QList<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        widget.render(&target);
        times.append(msSince(timer));
    }
    return median(times);
}

QList<Track> makeTracks(int count, const QStringList& covers)
{
    QList<Track> tracks;
    tracks.reserve(count);
    const Timestamp now = nowTimestamp();
    for (int i = 0; i < count; ++i) {
        Track track;
        track.id = i + 1;
        track.trackUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        track.path = u"Artist %1/Album %2/%3 Track title number %4.mp3"_s.arg(i % 1800)
                         .arg(i % 4500)
                         .arg(i % 20)
                         .arg(i);
        track.title = u"Track title number %1"_s.arg(i);
        track.artist = u"Artist %1"_s.arg(i % 1800);
        track.durationMs = 180000 + i % 60000;
        track.format = u"mp3"_s;
        track.size = 4000000 + i;
        track.addedAt = now - std::chrono::microseconds(i);
        track.modifiedAt = fromMillis(1700000000000 + i);
        if (!covers.isEmpty() && i % 3 != 0) {
            track.artworkPath = covers.at(i % covers.size());
        }
        tracks.append(track);
    }
    return tracks;
}

QStringList writeCovers(const QString& folder, int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        QImage image(500, 500, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(i * 37 % 360, 160, 200));
        QPainter painter(&image);
        painter.fillRect(QRect(100, 100, 300, 300), QColor::fromHsv(i * 71 % 360, 200, 120));
        painter.end();
        const QString path = folder + u"/cover%1.jpg"_s.arg(i);
        image.save(path, "JPEG", 85);
        paths.append(path);
    }
    return paths;
}

int benchList(int count)
{
    QTemporaryDir dir;
    const QStringList covers = writeCovers(dir.path(), 64);
    const double rssStart = rssMb();
    QElapsedTimer timer;
    timer.start();
    const QList<Track> tracks = makeTracks(count, covers);
    std::printf("list_tracks: %d\n", count);
    std::printf("list_make_tracks_ms: %.1f\n", msSince(timer));
    const double rssTracks = rssMb();

    TrackSelectionController selection;
    PlaylistSelectionController playlists;
    QWidget window;
    window.resize(560, 480);
    TrackListPaged list(selection, playlists, &window);
    list.setGeometry(10, 10, 540, 460);
    timer.restart();
    list.setTracks(tracks);
    std::printf("list_set_tracks_ms: %.3f\n", msSince(timer));
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        return 1;
    }
    settle(50);
    const double rssList = rssMb();
    std::printf("list_rows_built_first: %d\n", list.builtRowCount());

    // Frames: the first covers decoding the covers of the visible rows, the rest are steady frames.
    QImage target(list.size(), QImage::Format_ARGB32_Premultiplied);
    ArtworkThumb::clearCache();
    timer.restart();
    list.render(&target);
    std::printf("list_frame_top_cold_ms: %.3f\n", msSince(timer));
    std::printf("list_frame_top_ms: %.3f\n", frameMs(list));

    // The paging step: scrolling to within 240 units of the end builds 60 more rows.
    QList<double> steps;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer step;
        step.start();
        list.jumpTo(list.maxScrollOffset());
        steps.append(msSince(step));
    }
    std::printf("list_paging_step_ms: %.4f (median of 200; rows built now %d)\n", median(steps),
        list.builtRowCount());

    // The middle and the end: the keyboard focus builds the rows up to it.
    list.setFocusedIndex(count / 2);
    list.jumpTo(*list.itemExtent() * (count / 2));
    ArtworkThumb::clearCache();
    timer.restart();
    list.render(&target);
    std::printf("list_frame_middle_cold_ms: %.3f\n", msSince(timer));
    std::printf("list_frame_middle_ms: %.3f\n", frameMs(list));
    list.setFocusedIndex(count - 1);
    list.jumpTo(list.maxScrollOffset());
    std::printf("list_rows_built_end: %d\n", list.builtRowCount());
    std::printf("list_frame_end_ms: %.3f\n", frameMs(list));

    // Scrolling frame by frame: 16 units per frame over 2000 frames (covers come and go).
    QList<double> scrollFrames;
    list.jumpTo(0);
    for (int i = 0; i < 2000; ++i) {
        QElapsedTimer frame;
        frame.start();
        list.jumpTo(list.scrollOffset() + 16);
        list.render(&target);
        scrollFrames.append(msSince(frame));
    }
    std::sort(scrollFrames.begin(), scrollFrames.end());
    std::printf("list_scroll_frame_median_ms: %.3f\n", median(scrollFrames));
    std::printf("list_scroll_frame_p99_ms: %.3f\n", scrollFrames.at(int(scrollFrames.size() * 0.99)));

    // A new list (a search result) starts again at 15 rows.
    const QList<Track> other = makeTracks(count, covers);
    timer.restart();
    list.setTracks(other);
    std::printf("list_new_list_ms: %.3f (rows built %d)\n", msSince(timer), list.builtRowCount());

    std::printf("list_rss_start_mb: %.1f\n", rssStart);
    std::printf("list_rss_tracks_mb: %.1f (+%.1f for %d tracks)\n", rssTracks, rssTracks - rssStart, count);
    std::printf("list_rss_with_list_mb: %.1f (+%.1f for the list widget)\n", rssList, rssList - rssTracks);
    return 0;
}

StorageInfo storageAt(const QString& path)
{
    StorageInfo storage;
    // One id per folder, the same in every run.
    storage.id = QUuid::createUuidV5(QUuid(), path).toString(QUuid::WithoutBraces);
    storage.path = path;
    storage.name = QDir(path).dirName();
    return storage;
}

int benchHome(int count)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u"/music"_s;
    QDir().mkpath(root + u"/.corvan/db"_s);
    {
        auto db = LibraryDatabase::open(root + u"/.corvan/db"_s);
        QList<Track> tracks = makeTracks(count, {});
        for (Track& track : tracks) {
            track.id = 0;
        }
        db->putTracks(tracks);
    }
    AppSupportDirs support {dir.path() + u"/support/corvan"_s, dir.path() + u"/support/velloquin"_s};
    TagLibTagReader reader;
    PlatformServices platform;
    platform.tagReader = &reader;
    CompositionRoot compositionRoot(platform, support);
    CorvanApp app(compositionRoot);
    app.resize(1100, 720);
    app.show();
    if (!QTest::qWaitForWindowExposed(&app)) {
        return 1;
    }
    StorageController& storage = compositionRoot.storageControllerProvider();
    if (!waitUntil([&] { return !storage.state().isLoading; }, 10000)) {
        return 1;
    }

    // Selecting the storage to the first frame of the home screen that shows its tracks.
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(storage.selectStorage(storageAt(root)));
    HomeScreen* home = nullptr;
    const bool shown = waitUntil(
        [&] {
            home = qobject_cast<HomeScreen*>(app.currentScreen());
            return home != nullptr && home->currentTracks().size() == count;
        },
        60000);
    if (!shown) {
        std::fprintf(stderr, "the home screen did not show the tracks\n");
        return 1;
    }
    QImage firstFrame(home->size(), QImage::Format_ARGB32_Premultiplied);
    home->render(&firstFrame);
    std::printf("home_tracks: %d\n", count);
    std::printf("home_select_to_first_frame_ms: %.1f\n", msSince(timer));
    std::printf("home_rss_mb: %.1f\n", rssMb());
    // The scan that follows the open (the files are not there) is left to finish first.
    const bool scanned
        = waitUntil([&] { return !compositionRoot.libraryControllerProvider().state().isScanning; }, 120000);
    std::printf("home_scan_finished: %s\n", scanned ? "yes" : "no");
    std::printf("home_frame_ms: %.3f\n", frameMs(*home, 30));

    // Typing: each key press to the repainted track list with the new results.
    SearchResultsController& results = compositionRoot.searchResultsProvider();
    settle(500);  // the worker has indexed the library
    const QString query = u"title number 4242"_s;
    QList<double> latencies;
    QList<double> repaints;
    QList<double> keyStalls;
    double worstKeyCpu = 0;
    StallMeter stalls;
    for (int round = 0; round < 3; ++round) {
        home->searchField()->clear();
        compositionRoot.searchQueryProvider().setText(QString());
        settle(100);
        home->setFocus();
        for (const QChar c : query) {
            bool painted = false;
            // Connected after the screen's own handler: the lists are rebuilt when this runs.
            const auto connection
                = QObject::connect(&results, &SearchResultsController::stateChanged, home, [&] {
                      QElapsedTimer paint;
                      paint.start();
                      QImage frame(home->trackList()->size(), QImage::Format_ARGB32_Premultiplied);
                      home->trackList()->render(&frame);
                      repaints.append(msSince(paint));
                      painted = true;
                  });
            timer.restart();
            stalls.reset();
            stalls.start();
            if (home->searchField()->hasFocus()) {
                QTest::keyClicks(home->searchField(), QString(c));
            } else {
                QTest::keyClicks(home, QString(c));
            }
            // A key that leaves the results as they were repaints nothing; it is not counted.
            if (waitUntil([&] { return painted; }, 1000)) {
                latencies.append(msSince(timer));
                stalls.stop();
                if (keyStalls.isEmpty()
                    || stalls.longestMs() > *std::max_element(keyStalls.cbegin(), keyStalls.cend())) {
                    worstKeyCpu = stalls.longestCpuMs();
                }
                keyStalls.append(stalls.longestMs());
            } else {
                stalls.stop();
            }
            QObject::disconnect(connection);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("home_type_to_repaint_median_ms: %.2f (%lld key presses)\n", median(latencies),
        qlonglong(latencies.size()));
    std::printf("home_type_to_repaint_max_ms: %.2f\n", latencies.isEmpty() ? 0.0 : latencies.last());
    std::printf(
        "home_results_paint_median_ms: %.3f (painting the new list, part of the above)\n", median(repaints));
    std::printf("home_results_for_query: %lld\n", qlonglong(home->currentTracks().size()));
    std::sort(keyStalls.begin(), keyStalls.end());
    std::printf("home_type_longest_stall_median_ms: %.1f\n", median(keyStalls));
    std::printf("home_type_longest_stall_ms: %.1f (cpu %.1f)\n", keyStalls.isEmpty() ? 0.0 : keyStalls.last(),
        worstKeyCpu);

    // A file copied into the folder: the re-check finds it, the scan writes it, and the library, the
    // search index and the lists follow (the query is cleared first, so the list shows the library).
    home->searchField()->clear();
    compositionRoot.searchQueryProvider().setText(QString());
    settle(300);
    LibraryController& library = compositionRoot.libraryControllerProvider();
    const qsizetype before = library.state().tracks.size();
    QFile silence(root + u"/new file.mp3"_s);
    silence.open(QIODevice::WriteOnly);
    silence.write(QByteArray(4096, '\0'));
    silence.close();
    stalls.reset();
    timer.restart();
    stalls.start();
    const bool found = waitUntil(
        [&] {
            return library.state().tracks.size() == before + 1 && !library.state().isScanning
                && home->currentTracks().size() == before + 1;
        },
        60000);
    settle(300);  // the search index follows
    stalls.stop();
    std::printf("home_rescan_new_file: %s (%.0f ms from the copy, re-check timer included)\n",
        found ? "listed" : "not listed", msSince(timer));
    std::printf("home_rescan_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(), stalls.longestCpuMs());
    std::printf(
        "home_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    std::fflush(stdout);
    std::_Exit(0);
}

// The application as the shell builds it, with playback over mpv's null output, at a support folder.
struct PlayingApp {
    explicit PlayingApp(const QString& supportRoot)
        : support {supportRoot + u"/corvan"_s, supportRoot + u"/velloquin"_s}
    {
        platform.tagReader = &reader;
        platform.audioPlayer = &player;
        CompositionOverrides overrides;
        overrides.audioHandler = &handler;
        root = std::make_unique<CompositionRoot>(platform, support, overrides);
        app = std::make_unique<CorvanApp>(*root);
        app->resize(1100, 720);
        app->show();
    }

    bool ready()
    {
        return QTest::qWaitForWindowExposed(app.get())
            && waitUntil([&] { return !root->storageControllerProvider().state().isLoading; }, 10000);
    }

    HomeScreen* home() const { return qobject_cast<HomeScreen*>(app->currentScreen()); }

    // Selects the storage and waits until the home screen lists `count` tracks of it (any count when
    // negative), the scan has ended and playback holds its queue. The time to the first frame, in ms.
    double select(const QString& path, qsizetype count, StallMeter* stalls = nullptr)
    {
        QElapsedTimer timer;
        timer.start();
        if (stalls != nullptr) {
            stalls->start();
        }
        QCoro::waitFor(root->storageControllerProvider().selectStorage(storageAt(path)));
        double firstFrame = -1;
        const bool shown = waitUntil(
            [&] {
                HomeScreen* screen = home();
                LibraryController& library = root->libraryControllerProvider();
                if (firstFrame < 0 && screen != nullptr && library.state().storage
                    && library.state().storage->path == path && !screen->currentTracks().isEmpty()
                    && (count < 0 || screen->currentTracks().size() == count)) {
                    QImage frame(screen->size(), QImage::Format_ARGB32_Premultiplied);
                    screen->render(&frame);
                    firstFrame = msSince(timer);
                }
                return firstFrame >= 0 && !library.state().isScanning
                    && !root->playbackControllerProvider().state().queueIds.isEmpty()
                    && !handler.queueTracks().isEmpty();
            },
            600000);
        if (stalls != nullptr) {
            stalls->stop();
        }
        return shown ? firstFrame : -1;
    }

    AppSupportDirs support;
    TagLibTagReader reader;
    MpvAudioPlayer player {MpvAudioPlayer::silentOptions()};
    CorvanAudioHandler handler {player, nullptr};
    PlatformServices platform;
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<CorvanApp> app;
};

int benchRescan(const QString& folder)
{
    QTemporaryDir dir;
    PlayingApp harness(dir.path() + u"/support"_s);
    if (!harness.ready()) {
        return 1;
    }
    StallMeter stalls;
    const double firstFrame = harness.select(folder, -1, &stalls);
    if (firstFrame < 0) {
        std::fprintf(stderr, "the storage did not open\n");
        return 1;
    }
    LibraryController& library = harness.root->libraryControllerProvider();
    PlaybackController& playback = harness.root->playbackControllerProvider();
    std::printf("rescan_tracks: %lld (queue %lld)\n", qlonglong(library.state().tracks.size()),
        qlonglong(playback.state().queueIds.size()));
    std::printf("rescan_open_to_first_frame_ms: %.1f\n", firstFrame);
    std::printf("rescan_open_longest_stall_ms: %.1f (cpu %.1f; open, scan and queue restore)\n",
        stalls.longestMs(), stalls.longestCpuMs());
    settle(1000);
    // A name no record of an earlier run holds.
    const QString added = folder + u"/ui_bench new file %1.mp3"_s.arg(QDateTime::currentMSecsSinceEpoch());
    QFile::remove(added);
    QFile::copy(harness.handler.queuePaths().constFirst(), added);
    const qsizetype before = library.state().tracks.size();
    const qsizetype queuedBefore = harness.handler.queueTracks().size();
    stalls.reset();
    QElapsedTimer timer;
    timer.start();
    stalls.start();
    const bool found = waitUntil(
        [&] {
            return library.state().tracks.size() == before + 1 && !library.state().isScanning
                && playback.state().queueIds.size() == qsizetype(harness.handler.queueTracks().size())
                && harness.handler.queueTracks().size() == queuedBefore + 1;
        },
        120000);
    settle(500);  // the search index and the lists follow
    stalls.stop();
    std::printf("rescan_new_file: %s (%.0f ms from the copy, re-check timer included)\n",
        found ? "listed and queued" : "not queued", msSince(timer));
    std::printf("rescan_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(), stalls.longestCpuMs());
    std::printf(
        "rescan_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    QFile::remove(added);
    std::fflush(stdout);
    std::_Exit(0);
}

int benchSwitch(const QString& first, const QString& second, int rounds)
{
    QTemporaryDir dir;
    PlayingApp harness(dir.path() + u"/support"_s);
    if (!harness.ready()) {
        return 1;
    }
    // Both opened (and scanned) once, so that every measured switch opens a known library.
    if (harness.select(first, -1) < 0 || harness.select(second, -1) < 0) {
        std::fprintf(stderr, "the storages did not open\n");
        return 1;
    }
    QList<double> frames;
    QList<double> longest;
    double worstCpu = 0;
    StallMeter stalls;
    for (int round = 0; round < rounds; ++round) {
        const QString& target = round % 2 == 0 ? first : second;
        stalls.reset();
        const double frame = harness.select(target, -1, &stalls);
        if (frame < 0) {
            std::fprintf(stderr, "the switch did not finish\n");
            return 1;
        }
        frames.append(frame);
        if (longest.isEmpty() || stalls.longestMs() > *std::max_element(longest.cbegin(), longest.cend())) {
            worstCpu = stalls.longestCpuMs();
        }
        longest.append(stalls.longestMs());
        settle(300);
    }
    std::sort(longest.begin(), longest.end());
    std::printf("switch_tracks: %lld and %lld\n",
        qlonglong(harness.root->libraryControllerProvider().state().tracks.size()),
        qlonglong(harness.handler.queueTracks().size()));
    std::printf("switch_rounds: %d\n", rounds);
    std::printf("switch_to_first_frame_median_ms: %.1f\n", median(frames));
    std::printf("switch_longest_stall_median_ms: %.1f\n", median(longest));
    std::printf("switch_longest_stall_ms: %.1f (cpu %.1f)\n", longest.constLast(), worstCpu);
    std::printf("switch_rss_mb: %.1f\n", rssMb());
    // Memory freed in bulk goes back to the system a few seconds later (process_heap.cpp).
    settle(6000);
    std::printf("switch_rss_settled_mb: %.1f (6 s later)\n", rssMb());
    std::printf(
        "switch_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    std::fflush(stdout);
    std::_Exit(0);
}

// A storage whose database holds `count` tracks (no files) and `playlistEntries` entries in one playlist.
QString syntheticStorage(const QString& folder, int count, int playlistEntries)
{
    const QString root = folder + u"/music"_s;
    QDir().mkpath(root + u"/.corvan/db"_s);
    auto db = LibraryDatabase::open(root + u"/.corvan/db"_s);
    QList<Track> tracks = makeTracks(count, {});
    for (Track& track : tracks) {
        track.id = 0;
    }
    db->putTracks(tracks);
    if (playlistEntries > 0) {
        Playlist playlist;
        playlist.playlistUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        playlist.name = u"Large playlist"_s;
        playlist.createdAt = nowTimestamp();
        playlist.updatedAt = playlist.createdAt;
        for (int e = 0; e < playlistEntries; ++e) {
            const Track& track = tracks.at((qsizetype(e) * 7) % tracks.size());
            playlist.entries.append(
                {playlist.createdAt + std::chrono::microseconds(e), track.id, track.trackUid});
        }
        QList<Playlist> playlists {playlist};
        db->putPlaylists(playlists);
    }
    return root;
}

int benchOverlay(int count, int entries)
{
    QTemporaryDir dir;
    const QString root = syntheticStorage(dir.path(), count, entries);
    PlayingApp harness(dir.path() + u"/support"_s);
    if (!harness.ready()) {
        return 1;
    }
    LibraryController& library = harness.root->libraryControllerProvider();
    QCoro::waitFor(harness.root->storageControllerProvider().selectStorage(storageAt(root)));
    if (!waitUntil(
            [&] {
                return harness.home() != nullptr && harness.home()->currentTracks().size() == count
                    && !library.state().isScanning && !library.state().playlists.isEmpty();
            },
            60000)) {
        std::fprintf(stderr, "the storage did not open\n");
        return 1;
    }
    settle(500);
    HomeScreen* home = harness.home();
    const Playlist playlist = library.state().playlists.constFirst();
    QList<double> opens;
    QList<double> longest;
    double worstCpu = 0;
    StallMeter stalls;
    ModalLayer* layer = nullptr;
    for (int round = 0; round < 5; ++round) {
        stalls.reset();
        QElapsedTimer timer;
        timer.start();
        stalls.start();
        layer = showPlaylistOverlay(home, library, &harness.root->playbackControllerProvider(), playlist);
        QImage frame(home->size(), QImage::Format_ARGB32_Premultiplied);
        home->render(&frame);
        opens.append(msSince(timer));
        settle(100);
        stalls.stop();
        if (longest.isEmpty() || stalls.longestMs() > *std::max_element(longest.cbegin(), longest.cend())) {
            worstCpu = stalls.longestCpuMs();
        }
        longest.append(stalls.longestMs());
        if (round < 4) {
            layer->close();
            settle(400);
        }
    }
    auto* overlay = layer != nullptr ? layer->findChild<PlaylistOverlay*>() : nullptr;
    std::printf("overlay_tracks: %d\n", count);
    std::printf("overlay_playlist_entries: %d (rows %d)\n", entries,
        overlay != nullptr ? overlay->findChild<PlaylistOverlayList*>()->itemCount() : -1);
    std::printf("overlay_open_to_frame_median_ms: %.1f\n", median(opens));
    std::sort(longest.begin(), longest.end());
    std::printf("overlay_open_longest_stall_ms: %.1f (cpu %.1f)\n", longest.constLast(), worstCpu);

    // While it is open: a change of the library state that touches neither tracks nor playlists (playback
    // saves its context on every track change), then an edit of the playlist (one entry removed).
    stalls.reset();
    stalls.start();
    for (int i = 0; i < 20; ++i) {
        LibraryContext context = library.state().context;
        context.currentIndex = i;
        QCoro::waitFor(library.updateContext(context));
        settle(20);
    }
    stalls.stop();
    std::printf("overlay_context_change_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(),
        stalls.longestCpuMs());
    // Ten entries removed one after another, as by the rows' delete buttons.
    QList<double> removals;
    double worstRemovalCpu = 0;
    for (int round = 0; round < 10; ++round) {
        stalls.reset();
        stalls.start();
        const QList<qint64> removed {playlist.entries.at(round).trackId};
        QCoro::waitFor(library.removeTracksFromPlaylist(playlist.id, removed));
        settle(200);
        stalls.stop();
        if (removals.isEmpty()
            || stalls.longestMs() > *std::max_element(removals.cbegin(), removals.cend())) {
            worstRemovalCpu = stalls.longestCpuMs();
        }
        removals.append(stalls.longestMs());
    }
    std::printf("overlay_rows_after_removals: %d\n",
        overlay != nullptr ? overlay->findChild<PlaylistOverlayList*>()->itemCount() : -1);
    std::printf("overlay_remove_entry_longest_stall_median_ms: %.1f (10 removals)\n", median(removals));
    std::printf("overlay_remove_entry_longest_stall_ms: %.1f (cpu %.1f)\n",
        *std::max_element(removals.cbegin(), removals.cend()), worstRemovalCpu);
    std::printf(
        "overlay_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    std::fflush(stdout);
    std::_Exit(0);
}

int benchDrag(int count, int rows)
{
    QTemporaryDir dir;
    const QString root = syntheticStorage(dir.path(), count, 0);
    PlayingApp harness(dir.path() + u"/support"_s);
    if (!harness.ready()) {
        return 1;
    }
    LibraryController& library = harness.root->libraryControllerProvider();
    QCoro::waitFor(harness.root->storageControllerProvider().selectStorage(storageAt(root)));
    if (!waitUntil(
            [&] {
                return harness.home() != nullptr && harness.home()->currentTracks().size() == count
                    && !library.state().isScanning;
            },
            60000)) {
        std::fprintf(stderr, "the storage did not open\n");
        return 1;
    }
    settle(500);
    TrackListPaged* list = harness.home()->trackList();
    TrackSelectionController& selection = harness.root->trackSelectionProvider();
    if (!list->itemExtent()) {
        std::fprintf(stderr, "the track list has no row height\n");
        return 1;
    }
    const double extent = *list->itemExtent();
    // The secondary button starts a drag at once; the pointer then moves down the list while the list
    // scrolls under it (as the wheel or the edge scrolling does), a few rows per movement.
    const QPoint top(list->width() / 2, int(extent / 2));
    const auto send
        = [&](QEvent::Type type, const QPoint& at, Qt::MouseButton button, Qt::MouseButtons buttons) {
              QMouseEvent event(type, at, list->mapToGlobal(at), button, buttons, Qt::NoModifier);
              QCoreApplication::sendEvent(list, &event);
          };
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    stalls.start();
    send(QEvent::MouseButtonPress, top, Qt::RightButton, Qt::RightButton);
    const int visibleRows = int(list->height() / extent) - 2;
    int steps = 0;
    while (selection.state().selectedIds.size() < rows && steps < rows) {
        const qsizetype selected = selection.state().selectedIds.size();
        // The pointer a few rows further down; when it reaches the lower part, the list moves up.
        const int pointerRow = int(std::min<qsizetype>(selected + 3, visibleRows));
        const double offset = std::max(0.0, (double(selected) + 3 - pointerRow) * extent);
        list->jumpTo(std::min(offset, list->maxScrollOffset()));
        const QPoint at(
            list->width() / 2, int((pointerRow + 0.5) * extent - (list->scrollOffset() - offset)));
        send(QEvent::MouseMove, at, Qt::NoButton, Qt::RightButton);
        QCoreApplication::processEvents();
        ++steps;
    }
    send(QEvent::MouseButtonRelease, top, Qt::RightButton, Qt::NoButton);
    settle(100);
    stalls.stop();
    const double seconds = msSince(timer) / 1000.0;
    std::printf("drag_tracks: %d\n", count);
    std::printf("drag_rows_selected: %lld in %d movements (%.2f s)\n",
        qlonglong(selection.state().selectedIds.size()), steps, seconds);
    std::printf("drag_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(), stalls.longestCpuMs());
    // One more movement with the whole selection held: what each pointer movement costs at that size.
    QList<double> moves;
    send(QEvent::MouseButtonPress, top, Qt::RightButton, Qt::RightButton);
    for (int i = 0; i < 40; ++i) {
        QElapsedTimer move;
        move.start();
        send(QEvent::MouseMove, QPoint(top.x(), int(extent * (1.5 + i % 4))), Qt::NoButton, Qt::RightButton);
        QCoreApplication::processEvents();
        moves.append(msSince(move));
    }
    send(QEvent::MouseButtonRelease, top, Qt::RightButton, Qt::NoButton);
    std::printf("drag_move_with_selection_median_ms: %.3f (selection of %lld)\n", median(moves),
        qlonglong(selection.state().selectedIds.size()));
    std::printf(
        "drag_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    std::fflush(stdout);
    std::_Exit(0);
}

// The whole program with a key store and its service on loopback: signed in, unlocked, `folder` opened
// and linked to a new server storage, which starts its first sync. While that sync runs, the Account &
// Sync screen is pushed over home and popped again `rounds` times: each opening to its first frame, and
// the longest stall from the push to one second later (the screen follows the sync's progress).
int benchSyncScreen(const QUrl& serviceUrl, const QString& folder, int rounds)
{
    QTemporaryDir dir;
    QtKeychainSecureKeyStore keyStore(
        u"corvan-ui-bench-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces));
    TagLibTagReader reader;
    MpvAudioPlayer player {MpvAudioPlayer::silentOptions()};
    CorvanAudioHandler handler {player, nullptr};
    PlatformServices platform;
    platform.tagReader = &reader;
    platform.audioPlayer = &player;
    platform.secureKeyStore = &keyStore;
    CompositionOverrides overrides;
    overrides.audioHandler = &handler;
    overrides.apiBaseUrl = serviceUrl;
    SyncTimings timings;
    timings.pollInterval = std::chrono::hours(1);  // only the sync the link starts runs
    overrides.syncTimings = timings;
    auto root = std::make_unique<CompositionRoot>(platform,
        AppSupportDirs {dir.filePath(u"support/corvan"_s), dir.filePath(u"support/velloquin"_s)}, overrides);
    auto app = std::make_unique<CorvanApp>(*root);
    app->resize(1100, 720);
    app->show();
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "ui_bench sync-screen: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    };
    if (!QTest::qWaitForWindowExposed(app.get())
        || !waitUntil([&] { return !root->storageControllerProvider().state().isLoading; }, 10000)) {
        fail("the window did not start");
    }
    AuthController& auth = root->authControllerProvider();
    SyncController& sync = root->syncControllerProvider();
    if (!waitUntil([&] { return auth.state().status == AuthStatus::loggedOut; }, 30000)) {
        fail("the account session did not start");
    }
    const QString email
        = u"ui-bench-"_s + QUuid::createUuid().toString(QUuid::Id128).left(8) + u"@example.org"_s;
    QCoro::waitFor(auth.requestOtp(email));
    QCoro::waitFor(auth.verifyOtp(u"123456"_s, email));
    E2eeController& e2ee = root->e2eeControllerProvider();
    if (!waitUntil([&] { return e2ee.state().status == E2eeStatus::locked; }, 30000)
        || !QCoro::waitFor(e2ee.unlockWithPassword(u"a bench master password"_s, false))) {
        fail("the encryption session did not unlock");
    }
    LibraryController& library = root->libraryControllerProvider();
    QCoro::waitFor(root->storageControllerProvider().selectStorage(storageAt(folder)));
    if (!waitUntil(
            [&] {
                return library.isDatabaseOpen() && !library.state().isScanning
                    && !library.state().tracks.isEmpty();
            },
            600000)) {
        fail("the storage did not open");
    }
    const qsizetype tracks = library.state().tracks.size();
    settle(1000);
    const auto vault = QCoro::waitFor(root->vaultsControllerProvider().createVault(u"UI bench"_s));
    if (!vault || !waitUntil([&] { return !sync.isSyncing(); }, 60000)) {
        fail("no server storage");
    }
    QElapsedTimer syncTimer;
    syncTimer.start();
    QCoro::waitFor(sync.linkStorageToVault(*root->storageControllerProvider().state().selected, vault->id));
    if (!waitUntil([&] { return sync.isSyncing(); }, 30000)) {
        fail("the sync did not start");
    }
    settle(2000);  // the sync is under way

    // The home screen while the sync runs, for comparison: what the sync itself costs the event loop.
    StallMeter stalls;
    stalls.start();
    settle(3000);
    stalls.stop();
    const double homeStall = stalls.longestMs();
    const double homeStallCpu = stalls.longestCpuMs();

    Router& router = root->routerProvider();
    QList<double> opens;
    QList<double> longest;
    double worstCpu = 0;
    int duringSync = 0;
    for (int round = 0; round < rounds && sync.isSyncing(); ++round) {
        stalls.reset();
        QElapsedTimer timer;
        timer.start();
        stalls.start();
        router.push(routes::sync);
        double frame = -1;
        waitUntil(
            [&] {
                auto* screen = qobject_cast<SyncSettingsScreen*>(app->currentScreen());
                if (screen == nullptr) {
                    return false;
                }
                QImage image(screen->size(), QImage::Format_ARGB32_Premultiplied);
                screen->render(&image);
                frame = msSince(timer);
                return true;
            },
            10000);
        settle(1000);
        stalls.stop();
        duringSync += sync.isSyncing() ? 1 : 0;
        if (frame >= 0) {
            opens.append(frame);
        }
        if (longest.isEmpty() || stalls.longestMs() > *std::max_element(longest.cbegin(), longest.cend())) {
            worstCpu = stalls.longestCpuMs();
        }
        longest.append(stalls.longestMs());
        router.pop();
        settle(1000);
    }
    const bool stillSyncing = sync.isSyncing();
    waitUntil([&] { return !sync.isSyncing(); }, 900000);
    std::printf("sync_screen_tracks: %lld\n", qlonglong(tracks));
    std::printf("sync_screen_rounds: %lld (%d while the sync ran; still running after the last: %s)\n",
        qlonglong(longest.size()), duringSync, stillSyncing ? "yes" : "no");
    std::printf("sync_screen_open_to_frame_median_ms: %.1f\n", median(opens));
    std::printf("sync_screen_longest_stall_median_ms: %.1f\n", median(longest));
    std::printf("sync_screen_longest_stall_ms: %.1f (cpu %.1f)\n",
        longest.isEmpty() ? 0.0 : *std::max_element(longest.cbegin(), longest.cend()), worstCpu);
    std::printf(
        "sync_screen_home_while_syncing_longest_stall_ms: %.1f (cpu %.1f; 3 s on home, for comparison)\n",
        homeStall, homeStallCpu);
    std::printf("sync_screen_first_sync_ms: %.0f (%s)\n", double(syncTimer.nsecsElapsed()) / 1e6,
        qPrintable(describe(sync.state())));
    std::printf("sync_screen_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n",
        StallMeter::idleFloorMs());
    std::fflush(stdout);
    for (const QString& key : {AuthSessionStore::emailKey, AuthSessionStore::refreshTokenKey,
             AuthSessionStore::deviceUidKey, E2eeSessionStore::emailKey, E2eeSessionStore::masterPasswordKey,
             E2eeSessionStore::probeNonceKey, E2eeSessionStore::probeCiphertextKey}) {
        QCoro::waitFor(keyStore.remove(key));
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char* argv[])
{
    qputenv(
        "QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    configureProcessHeap();  // as the shell does
    const QStringList args = application.arguments();
    const int count = args.size() > 2 ? args.at(2).toInt() : 100000;
    if (args.size() >= 2 && args.at(1) == u"list"_s) {
        return benchList(count);
    }
    if (args.size() >= 2 && args.at(1) == u"home"_s) {
        return benchHome(count);
    }
    if (args.size() >= 3 && args.at(1) == u"rescan"_s) {
        return benchRescan(args.at(2));
    }
    if (args.size() >= 4 && args.at(1) == u"switch"_s) {
        return benchSwitch(args.at(2), args.at(3), args.size() > 4 ? std::max(1, args.at(4).toInt()) : 6);
    }
    if (args.size() >= 2 && args.at(1) == u"overlay"_s) {
        return benchOverlay(count, args.size() > 3 ? args.at(3).toInt() : 5000);
    }
    if (args.size() >= 2 && args.at(1) == u"drag"_s) {
        return benchDrag(count, args.size() > 3 ? args.at(3).toInt() : 10000);
    }
    if (args.size() >= 4 && args.at(1) == u"sync-screen"_s) {
        return benchSyncScreen(
            QUrl(args.at(2)), args.at(3), args.size() > 4 ? std::max(1, args.at(4).toInt()) : 5);
    }
    std::fprintf(stderr,
        "usage: ui_bench list [tracks] | home [tracks] | rescan <folder> | switch <folder> <folder> [rounds]"
        " | overlay [tracks] [entries] | drag [tracks] [rows] | sync-screen <service URL> <folder> "
        "[rounds]\n");
    return 2;
}
