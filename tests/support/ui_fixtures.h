#pragma once

#include "fake_audio_player.h"
#include "scripted_http_server.h"
#include "test_support.h"

#include "app.h"
#include "composition_root.h"
#include "services/corvan_audio_handler.h"

#include <QByteArray>
#include <QColor>
#include <QString>

#include <memory>

namespace corvan {

class HomeScreen;
class PlaybackController;

namespace test {

// A square cover image (JPEG) in two colours derived from `seed`.
QByteArray makeCover(int seed, int size = 300);

// Writes `count` small audio files into `folder` and prepares their tags: varied titles and artists in
// several scripts, durations, and (with `covers`) a front cover for most of them. Returns the file names
// in the order written.
QStringList writeLibraryFiles(const QString& folder, FakeTagReader& tags, int count, bool covers = true);

// The whole application on the offscreen platform with an in-memory audio player: a music folder with
// `trackCount` tracks selected from the start, so the home screen opens at once.
struct AppHarness {
    TestDirs dirs;
    FakeTagReader tags;
    FakeAudioPlayer player;
    CorvanAudioHandler handler {player, nullptr};
    // The sync service the application talks to (nothing scripted: every call gets 404).
    ScriptedHttpServer service;
    QString music;
    std::unique_ptr<CompositionRoot> root;
    std::unique_ptr<CorvanApp> app;

    explicit AppHarness(int trackCount, bool covers = false,
        const QString& languageCode = QStringLiteral("en"), QSize size = QSize(1100, 720));
    ~AppHarness();

    // Waits for the home screen with every track loaded; null when it does not come.
    HomeScreen* home(int timeoutMs = 10000);
    LibraryController& library() const;
    PlaybackController& playback() const;
    // Plays the track with this title in the all-tracks scope and waits until it is current.
    bool play(const QString& title);
    Track track(const QString& title) const;
    Track trackAt(int index) const;
};

}  // namespace test
}  // namespace corvan
