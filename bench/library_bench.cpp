// Library benchmarks on real folders with the real tag reader. Prints `name: value` lines.
//   library_bench recheck <storage folder> [runs]   re-check of an unchanged folder (median, ms)
//   library_bench first-scan <storage folder>       first scan into an empty database
//   library_bench open <tracks>                      opening a storage whose database holds that many tracks
//   library_bench play <storage folder> [clicks]     clicking tracks of that storage (mpv, null output)
#include "core/time.h"
#include "mpv_audio_player.h"
#include "process_heap.h"
#include "services/corvan_audio_handler.h"
#include "services/library_database.h"
#include "stall_meter.h"
#include "state/library_controller.h"
#include "state/playback_controller.h"
#include "state/track_downloads.h"
#include "taglib_tag_reader.h"
#include "wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

StorageInfo storageAt(const QString& path)
{
    StorageInfo storage;
    storage.id = u"bench"_s;
    storage.path = path;
    storage.name = QDir(path).dirName();
    return storage;
}

double peakRssMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

int recheck(const QString& root, int runs)
{
    TagLibTagReader reader;
    LibraryController library(reader);
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(library.onStorageChanged(storageAt(root)));
    std::printf("recheck_initial_open_ms: %.1f\n", double(timer.nsecsElapsed()) / 1e6);
    std::printf("recheck_tracks: %lld\n", qlonglong(library.state().tracks.size()));
    QList<double> times;
    for (int i = 0; i < runs; ++i) {
        timer.restart();
        QCoro::waitFor(library.scanIfNeeded());
        times.append(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("recheck_median_ms: %.2f\n", times.at(times.size() / 2));
    std::printf("recheck_min_ms: %.2f\n", times.constFirst());
    library.dispose();
    return 0;
}

int firstScan(const QString& root)
{
    QDir(root + u"/.corvan"_s).removeRecursively();
    TagLibTagReader reader;
    LibraryController library(reader);
    QElapsedTimer timer;
    timer.start();
    // How long the event loop (the window, in the application) goes without turning: over the whole
    // first open (creating the database included), and from the first published state on (the scan).
    StallMeter stalls;
    StallMeter scanStalls;
    QObject::connect(&library, &LibraryController::stateChanged, &library,
        [&scanStalls, started = false](const LibraryState&, const LibraryState& next) mutable {
            if (!started && next.storage) {
                started = true;
                scanStalls.start();
            }
        });
    stalls.start();
    QCoro::waitFor(library.onStorageChanged(storageAt(root)));
    stalls.stop();
    scanStalls.stop();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const auto tracks = library.state().tracks.size();
    qlonglong covers = 0;
    for (const Track& track : library.state().tracks) {
        covers += track.artworkPath ? 1 : 0;
    }
    std::printf("first_scan_s: %.2f\n", seconds);
    std::printf("first_scan_tracks: %lld\n", qlonglong(tracks));
    std::printf("first_scan_tracks_with_cover: %lld\n", covers);
    std::printf("first_scan_tracks_per_s: %.0f\n", double(tracks) / seconds);
    std::printf("first_scan_peak_rss_mb: %.0f\n", peakRssMb());
    std::printf("first_scan_longest_event_loop_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(),
        stalls.longestCpuMs());
    std::printf("first_scan_longest_stall_after_open_ms: %.1f (cpu %.1f)\n", scanStalls.longestMs(),
        scanStalls.longestCpuMs());
    std::printf("first_scan_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n",
        StallMeter::idleFloorMs());
    library.dispose();
    return 0;
}

int openLarge(int count)
{
    QTemporaryDir dir;
    const QString root = dir.path() + u"/music"_s;
    QDir().mkpath(root + u"/.corvan/db"_s);
    {
        auto db = LibraryDatabase::open(root + u"/.corvan/db"_s);
        QList<Track> tracks;
        tracks.reserve(count);
        const Timestamp now = nowTimestamp();
        for (int i = 0; i < count; ++i) {
            Track track;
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
            track.addedAt = now + std::chrono::microseconds(i);
            track.modifiedAt = fromMillis(1700000000000 + i);
            track.artworkPath = i % 10 == 0 ? std::optional(u".corvan/covers/%1.jpg"_s.arg(i)) : std::nullopt;
            tracks.append(track);
        }
        db->putTracks(tracks);
        QList<Playlist> playlists;
        for (int p = 0; p < 50; ++p) {
            Playlist playlist;
            playlist.playlistUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            playlist.name = u"Playlist %1"_s.arg(p);
            playlist.createdAt = now;
            playlist.updatedAt = now;
            for (int e = 0; e < 200; ++e) {
                playlist.entries.append(
                    {now, tracks.at((p * 200 + e) % count).id, tracks.at((p * 200 + e) % count).trackUid});
            }
            playlists.append(playlist);
        }
        db->putPlaylists(playlists);
    }
    const double rssBefore = peakRssMb();
    TagLibTagReader reader;
    LibraryController library(reader);
    QElapsedTimer timer;
    double publishedMs = -1;
    QObject::connect(
        &library, &LibraryController::stateChanged, [&](const LibraryState&, const LibraryState& next) {
            if (publishedMs < 0 && next.storage && !next.tracks.isEmpty()) {
                publishedMs = double(timer.nsecsElapsed()) / 1e6;
                QCoreApplication::exit(0);
            }
        });
    timer.start();
    auto change = library.onStorageChanged(storageAt(root));
    // The open may publish before the first suspension, that is before the event loop runs.
    if (publishedMs < 0) {
        QCoreApplication::exec();
    }
    std::printf("open_tracks: %d\n", count);
    std::printf("open_to_published_state_ms: %.1f\n", publishedMs);
    std::printf("open_peak_rss_mb: %.0f (before opening: %.0f)\n", peakRssMb(), rssBefore);
    std::fflush(stdout);
    std::_Exit(0);  // the scan that follows the open is not part of this measurement
}

// Clicking tracks of a storage as the home screen does (the all-tracks scope), with the real handler over
// mpv with its null output. The saved queue is restored first, as when the storage opens.
int play(const QString& root, int clicks)
{
    TagLibTagReader reader;
    LibraryController library(reader);
    QCoro::waitFor(library.onStorageChanged(storageAt(root)));
    const QList<Track> tracks = library.state().tracks;
    std::printf("play_tracks: %lld\n", qlonglong(tracks.size()));
    if (tracks.isEmpty()) {
        std::fprintf(stderr, "library_bench: no tracks in %s\n", qPrintable(root));
        return 1;
    }

    MpvAudioPlayer player(MpvAudioPlayer::silentOptions());
    CorvanAudioHandler handler(player, nullptr);
    NoTrackDownloads downloads;
    StallMeter stalls;
    QElapsedTimer timer;
    timer.start();
    stalls.start();
    PlaybackController playback(library, handler, downloads);
    const bool restored = waitUntil(
        [&] { return !playback.state().queueIds.isEmpty() && !handler.queueTracks().isEmpty(); }, 600000);
    stalls.stop();
    std::printf("play_restore_ms: %.0f (%s, %lld entries)\n", double(timer.nsecsElapsed()) / 1e6,
        restored ? "restored" : "not restored", qlonglong(handler.queueTracks().size()));
    std::printf(
        "play_restore_longest_stall_ms: %.1f (cpu %.1f)\n", stalls.longestMs(), stalls.longestCpuMs());

    QList<double> times;
    QList<double> longest;
    double worstCpu = 0;
    int played = 0;
    for (int i = 0; i < clicks; ++i) {
        const Track& track = tracks.at((qsizetype(i) * 7919 + tracks.size() / 2) % tracks.size());
        stalls.reset();
        timer.restart();
        stalls.start();
        QCoro::waitFor(playback.playTrack(track, PlaybackScope::allTracks()));
        stalls.stop();
        times.append(double(timer.nsecsElapsed()) / 1e6);
        if (longest.isEmpty() || stalls.longestMs() > *std::max_element(longest.cbegin(), longest.cend())) {
            worstCpu = stalls.longestCpuMs();
        }
        longest.append(stalls.longestMs());
        played += playback.state().currentTrack && playback.state().currentTrack->id == track.id ? 1 : 0;
    }
    std::sort(times.begin(), times.end());
    std::sort(longest.begin(), longest.end());
    std::printf("play_clicks: %d (%d played)\n", clicks, played);
    std::printf("play_click_to_playing_median_ms: %.1f\n", times.at(times.size() / 2));
    std::printf("play_click_longest_stall_median_ms: %.1f\n", longest.at(longest.size() / 2));
    std::printf("play_click_longest_stall_ms: %.1f (cpu %.1f)\n", longest.constLast(), worstCpu);
    std::printf(
        "play_idle_longest_stall_ms: %.1f (nothing to do, for comparison)\n", StallMeter::idleFloorMs());
    std::fflush(stdout);
    std::_Exit(0);  // mpv and the library are not part of this measurement
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    configureProcessHeap();  // as the shell does
    const QStringList args = application.arguments();
    if (args.size() >= 3 && args.at(1) == u"recheck"_s) {
        return recheck(args.at(2), args.size() > 3 ? args.at(3).toInt() : 15);
    }
    if (args.size() >= 3 && args.at(1) == u"first-scan"_s) {
        return firstScan(args.at(2));
    }
    if (args.size() >= 3 && args.at(1) == u"open"_s) {
        return openLarge(args.at(2).toInt());
    }
    if (args.size() >= 3 && args.at(1) == u"play"_s) {
        return play(args.at(2), args.size() > 3 ? std::max(1, args.at(3).toInt()) : 20);
    }
    std::fprintf(stderr,
        "usage: library_bench recheck <folder> [runs] | first-scan <folder> | open <tracks> | play <folder> "
        "[clicks]\n");
    return 2;
}
