/*
 * Builds a complete application for UI tests around generated audio files, tags and cover
 * pictures. The harness first writes the files and the settings that select their folder, and only
 * then creates the composition root and the window, so that the program finds them when it starts.
 * Tracks appear some time after the constructor returns, so a test calls home() before it looks up
 * or plays one. Playback goes through the real controller to an in-memory player.
 */
#include "ui_fixtures.h"

#include "screens/home_screen.h"
#include "state/library_controller.h"
#include "state/locale_controller.h"
#include "state/playback_controller.h"

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

using namespace Qt::StringLiterals;

namespace corvan::test {

QByteArray makeCover(int seed, int size)
{
    QImage image(size, size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Hues move 47 degrees per seed and wrap at 360, the second one 140 further on: seed 8 gives
    // 376 % 360 = 16 and 516 % 360 = 156. Nothing is random, so a seed gives the same drawing each
    // time.
    const QColor a = QColor::fromHsv((seed * 47) % 360, 150, 210);
    const QColor b = QColor::fromHsv((seed * 47 + 140) % 360, 190, 90);
    QLinearGradient gradient(0, 0, size, size);
    gradient.setColorAt(0, a);
    gradient.setColorAt(1, b);
    painter.fillRect(image.rect(), gradient);
    // The centre takes one of five places, from 0.3 to 0.7 of the width, as seed % 5 runs from 0
    // to 4. The ellipse below repeats the same centre and radius, so the glow has faded to nothing
    // at its edge.
    QRadialGradient glow(size * (0.3 + (seed % 5) * 0.1), size * 0.35, size * 0.45);
    glow.setColorAt(0, QColor(255, 255, 255, 120));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    painter.setBrush(glow);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(size * (0.3 + (seed % 5) * 0.1), size * 0.35), size * 0.45, size * 0.45);
    painter.setBrush(QColor(0, 0, 0, 70));
    painter.drawEllipse(QPointF(size * 0.7, size * 0.75), size * 0.18, size * 0.18);
    // Painting has to end before the image is saved; the painter would otherwise still be active
    // on it.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

QStringList writeLibraryFiles(const QString& folder, FakeTagReader& tags, int count, bool covers)
{
    static const QStringList titles {u"Midnight Drive"_s, u"Северное сияние"_s, u"Lluvia de verano"_s,
        u"星河漫步"_s, u"सुबह की धूप"_s, u"Glass Harbour"_s, u"Neon Tide"_s, u"Тёплый ветер"_s,
        u"Canción del río"_s, u"Paper Lanterns and the Long Way Home Through the Quiet Hills"_s,
        u"Afterglow"_s, u"月光小夜曲"_s, u"静かな朝"_s, u"Slow Orbit"_s, u"बारिश की रात"_s,
        u"Cedar & Smoke"_s, u"Parallel Lines"_s, u"Полночь в Москве"_s, u"El último tren"_s,
        u"Silver Static"_s};
    static const QStringList artists {u"The Lanterns"_s, u"Аврора Квинтет"_s, u"Marisol Vega"_s, u"林青"_s,
        u"राग संगम"_s, u"Northbound"_s, QString(), u"Echo Park Collective"_s};
    QStringList names;
    for (int i = 0; i < count; ++i) {
        // Padded to four digits (0001.mp3, 0002.mp3), so sorting by name keeps the order of
        // writing up to 9999 files.
        const QString name = u"%1.mp3"_s.arg(i + 1, 4, 10, QChar(u'0'));
        writeFile(folder + u'/' + name, "audio");
        AudioTag tag;
        const QString title = titles.at(i % titles.size());
        // Titles stay unique, which track() and play() need because they search by title. With 20
        // titles, i = 20 starts over as "Midnight Drive 2", from 20 / 20 + 1.
        tag.title = i < titles.size() ? title : title + u" "_s + QString::number(i / titles.size() + 1);
        const QString artist = artists.at(i % artists.size());
        // The empty entry in the list leaves one track in eight without an artist.
        if (!artist.isEmpty()) {
            tag.artist = artist;
        }
        // Lengths run from 150 to 329 seconds: i = 5 gives 185 % 180 = 5, so 155000 ms.
        tag.durationMs = 150000 + (i * 37 % 180) * 1000;
        // Tracks 3, 10, 17 and so on stay without a cover, so both cases show up in one list.
        if (covers && i % 7 != 3) {
            tag.pictures.append({TagPicture::Type::frontCover, u"image/jpeg"_s, makeCover(i)});
        }
        // The key is the bare file name, because FakeTagReader::read() looks tags up by the last
        // path component.
        tags.tags.insert(name, tag);
        names.append(name);
    }
    return names;
}

AppHarness::AppHarness(int trackCount, bool covers, const QString& languageCode, QSize size)
{
    music = dirs.makeFolder(u"music"_s);
    writeLibraryFiles(music, tags, trackCount, covers);
    writeJson(dirs.appSupportDirs().current + u"/app_settings.json"_s,
        AppSettings {{storage(u"S"_s, music)}, music}.toJson());
    if (languageCode != u"en"_s) {
        writeJson(dirs.appSupportDirs().current + u"/locale_settings.json"_s,
            Json {{"localeCode", toStd(languageCode)}});
    }
    CompositionOverrides overrides {&handler};
    overrides.apiBaseUrl = service.baseUrl();
    root = std::make_unique<CompositionRoot>(platformWith(tags), dirs.appSupportDirs(), overrides);
    app = std::make_unique<CorvanApp>(*root);
    app->resize(size);
    app->show();
}

AppHarness::~AppHarness()
{
    // The window was built on the root, so it goes first. Both go before the tags, the handler and
    // the service they work with, which are members and outlive this body.
    app.reset();
    root.reset();
}

HomeScreen* AppHarness::home(int timeoutMs)
{
    // Each file written has one tag entry, so this is the track count of a finished scan. A test
    // that adds tags without files makes the wait run out.
    const int expected = int(tags.tags.size());
    const bool ready = QTest::qWaitFor(
        [&] {
            return qobject_cast<HomeScreen*>(app->currentScreen()) != nullptr
                && root->libraryControllerProvider().state().tracks.size() == expected
                && !root->libraryControllerProvider().state().isScanning;
        },
        timeoutMs);
    return ready ? qobject_cast<HomeScreen*>(app->currentScreen()) : nullptr;
}

LibraryController& AppHarness::library() const
{
    return root->libraryControllerProvider();
}

PlaybackController& AppHarness::playback() const
{
    return root->playbackControllerProvider();
}

Track AppHarness::track(const QString& title) const
{
    for (const Track& t : library().state().tracks) {
        if (t.title == title) {
            return t;
        }
    }
    // An unknown title gives a default-constructed Track, not an error.
    return {};
}

Track AppHarness::trackAt(int index) const
{
    return library().state().tracks.at(index);
}

bool AppHarness::play(const QString& title)
{
    const Track wanted = track(title);
    // Two waits: first for the command to finish, then for the state to show this track as
    // playing. The second gives up after qWaitFor's default of five seconds and returns false.
    QCoro::waitFor(playback().playTrack(wanted, PlaybackScope::allTracks()));
    return QTest::qWaitFor([&] {
        const auto& current = playback().state().currentTrack;
        return current && current->id == wanted.id && playback().state().isPlaying;
    });
}

}  // namespace corvan::test
