// MpvAudioPlayer over real libmpv with the null audio output, on real one-second MP3 files. Playback runs
// in real time, so every wait is on a state or a signal with a generous timeout, never on a fixed delay.
#include "audio_fixtures.h"
#include "mpv_audio_player.h"
#include "test_support.h"

#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

using test::AudioFixtures;
using test::AudioFormat;

namespace {

// Long enough for a few entries to play through on a loaded machine.
constexpr int kTimeoutMs = 20000;

// The log lines written while it exists.
class LogCapture {
public:
    // Qt takes a plain function pointer as message handler, so the lines and the previous handler
    // are static. Two captures alive at once would share both, so keep to one at a time. Clearing
    // here drops what an earlier capture collected.
    LogCapture()
    {
        s_lines.clear();
        s_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // Puts back the handler that was active before, so messages after this scope no longer reach
    // s_lines.
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The prefix is escaped so that dots or brackets in it match literally, and the anchor keeps
    // out lines that merely contain it. Repeated messages stay as separate entries, so the size of
    // the result counts how often a message was logged.
    QStringList linesStartingWith(const QString& prefix) const
    {
        return s_lines.filter(QRegularExpression(u"^"_s + QRegularExpression::escape(prefix)));
    }

private:
    // Records the bare message, then passes it on to the previous handler, so the test output
    // still shows it.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        s_lines.append(message);
        s_previous(type, context, message);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

}  // namespace

// The four tracks are made once and shared, while the player is new for each test function and
// data row. Loop mode, shuffle, volume and queue therefore never leak from one case into the next.
class TestMpvAudioPlayer : public QObject {
    Q_OBJECT

private:
    test::TestDirs m_dirs;
    QStringList m_files;  // four one-second tracks
    QString m_missing;  // a path where no file is
    std::unique_ptr<MpvAudioPlayer> m_player;
    QList<std::optional<int>> m_indexes;  // every currentIndexChanged since the last clear

    // Builds queue entries in the order of the paths. The second field counts from 100, so the
    // first entry carries 100 and the second 101, numbers that cannot be confused with queue
    // indexes.
    QList<AudioPlayer::Source> sources(const QStringList& paths) const
    {
        QList<AudioPlayer::Source> list;
        for (const QString& path : paths) {
            list.append({path, list.size() + 100});
        }
        return list;
    }

    // A negative number picks the missing path, so {0, -1, 2} gives track 0, the missing file and
    // track 2. Other numbers must be 0 to 3, the range of m_files.
    QStringList files(std::initializer_list<int> numbers) const
    {
        QStringList paths;
        for (int number : numbers) {
            paths.append(number < 0 ? m_missing : m_files.at(number));
        }
        return paths;
    }

    // Loads and waits for the end; a failed load leaves through an exception, which ends the
    // calling test.
    void load(const QStringList& paths, int startIndex)
    {
        test::waitOrThrow(m_player->load(sources(paths), startIndex));
        // Index changes announced by the load itself are dropped, so that what m_indexes holds
        // from here on comes from advances after it.
        m_indexes.clear();
    }

    // The indexes the automatic advance moved to, once there are `count` of them.
    bool waitForAdvances(qsizetype count)
    {
        // The comparison is "at least" because playback runs on while waiting and a further
        // advance may already have arrived. Callers therefore compare just the leading entries. On
        // timeout the result is false.
        return QTest::qWaitFor([&] { return m_indexes.size() >= count; }, kTimeoutMs);
    }

    // Wraps plain numbers as optionals, the element type of m_indexes, so that whole lists can be
    // compared directly.
    static QList<std::optional<int>> indexes(std::initializer_list<int> values)
    {
        QList<std::optional<int>> list;
        for (int value : values) {
            list.append(value);
        }
        return list;
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (int n = 0; n < 4; ++n) {
            const QString path
                = AudioFixtures::make(m_dirs.path(u"music/track%1.mp3"_s.arg(n)), AudioFormat::mp3);
            CORVAN_VERIFY_FIXTURE(path);
            m_files.append(path);
        }
        // Only the path is built and no file is written there, which makes opening it fail.
        m_missing = m_dirs.path(u"music/gone.mp3"_s);
    }

    // QtTest calls this before each test function and again before each data row.
    void init()
    {
        m_player = std::make_unique<MpvAudioPlayer>(MpvAudioPlayer::silentOptions());
        m_indexes.clear();
        // The connection ends with the player, so replacing the player in the next init() leaves
        // no second recorder behind.
        connect(m_player.get(), &AudioPlayer::currentIndexChanged, this,
            [this](std::optional<int> index) { m_indexes.append(index); });
    }

    // Runs after a failed check too, so a player that is still playing does not go on into the
    // next test.
    void cleanup() { m_player.reset(); }

    void loadPreparesTheStartEntryPausedAtZero()
    {
        // Created before the load, because the events of interest are emitted while the load is
        // being waited for.
        QSignalSpy events(m_player.get(), &AudioPlayer::playbackEvent);
        load(files({0, 1, 2}), 1);

        QCOMPARE(m_player->currentIndex(), std::optional<int>(1));
        QVERIFY(!m_player->playing());
        QCOMPARE(m_player->position(), Milliseconds(0));
        QCOMPARE(m_player->processingState(), ProcessingState::ready);
        // MP3 adds the encoder's delay and padding to one second of sound.
        QVERIFY(m_player->duration().has_value());
        QVERIFY2(*m_player->duration() >= Milliseconds(950) && *m_player->duration() <= Milliseconds(1150),
            qPrintable(QString::number(m_player->duration()->count())));
        // The last event must tell the same story as the getters, since listeners may see nothing
        // but the events.
        const auto last = events.last().at(0).value<PlayerEvent>();
        QCOMPARE(last.processingState, ProcessingState::ready);
        QCOMPARE(last.currentIndex, std::optional<int>(1));
        // Still paused a while later: nothing advanced.
        QTest::qWait(300);
        QCOMPARE(m_player->position(), Milliseconds(0));
        QVERIFY(m_indexes.isEmpty());
    }

    void playCompletesOncePlaybackHasStarted()
    {
        load(files({0, 1, 2}), 1);
        // Created after the load, so the count below covers play() alone: exactly one change, to
        // true.
        QSignalSpy playing(m_player.get(), &AudioPlayer::playingChanged);
        test::waitOrThrow(m_player->play());
        QVERIFY(m_player->playing());
        QCOMPARE(playing.count(), 1);
        QCOMPARE(playing.first().at(0).toBool(), true);
        // The end of play() promises a start, not progress, so the position may still be zero here
        // and has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(m_player->position() > Milliseconds(0), kTimeoutMs);

        m_player->pause();
        QVERIFY(!m_player->playing());
        // The position settles once mpv has paused its output, and then stays.
        QTest::qWait(300);
        // Created after the settling time, so any position signal it sees is a move during the
        // pause.
        QSignalSpy moved(m_player.get(), &AudioPlayer::positionChanged);
        const Milliseconds pausedAt = m_player->position();
        QTest::qWait(400);
        QCOMPARE(m_player->position(), pausedAt);
        QVERIFY(moved.isEmpty());

        // A pause right before a play: mpv may not report the short stop at all, and play() still ends.
        test::waitOrThrow(m_player->play());
        // No wait comes between this pause and the next play(). A play() that insisted on seeing
        // mpv report the stop first could wait forever here.
        m_player->pause();
        test::waitOrThrow(m_player->play());
        QVERIFY(m_player->playing());
        QTRY_VERIFY_WITH_TIMEOUT(m_player->position() > pausedAt, kTimeoutMs);
    }

    void automaticAdvance_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<int>("startIndex");
        QTest::addColumn<QList<std::optional<int>>>("expected");

        // Starting at 1 of three entries, the first advance goes to 2 and the next wraps to 0.
        QTest::newRow("wraps after the last entry") << files({0, 1, 2}) << 1 << indexes({2, 0});
        // Entry 1 is the missing file. Its index must not be announced at all: the advance from 0
        // is reported as 2, followed by the wrap to 0.
        QTest::newRow("skips a missing file") << files({0, -1, 2}) << 0 << indexes({2, 0});
    }

    void automaticAdvance()
    {
        QFETCH(QStringList, paths);
        QFETCH(int, startIndex);
        QFETCH(QList<std::optional<int>>, expected);

        load(paths, startIndex);
        test::waitOrThrow(m_player->play());
        QVERIFY(waitForAdvances(expected.size()));
        // Further advances may have been recorded by now, so just the expected number of leading
        // entries is compared.
        QCOMPARE(m_indexes.mid(0, expected.size()), expected);
        QVERIFY(m_player->playing());
    }

    void loopOneRepeatsTheEntry()
    {
        // Set before the load, so the mode also has to survive a new source.
        m_player->setLoopMode(LoopMode::one);
        load(files({0, 1, 2}), 1);
        Milliseconds highest(0);
        // Repeating an entry does not change the index, so a restart shows only as a position that
        // falls. With positions 300, 800, 20 the highest is 800 when 20 arrives, and the flag is
        // set.
        bool restarted = false;
        connect(m_player.get(), &AudioPlayer::positionChanged, this, [&](Milliseconds position) {
            if (position < highest) {
                restarted = true;
            }
            highest = std::max(highest, position);
        });
        test::waitOrThrow(m_player->play());
        QTRY_VERIFY_WITH_TIMEOUT(restarted, kTimeoutMs);
        // Shows that the entry had really played for a while before the position fell back, so a
        // small wobble near the start does not pass as a repeat.
        QVERIFY2(highest >= Milliseconds(250), qPrintable(QString::number(highest.count())));
        QCOMPARE(m_player->currentIndex(), std::optional<int>(1));
        QVERIFY(m_indexes.isEmpty());

        // Back to looping the whole queue: the next end moves on.
        m_player->setLoopMode(LoopMode::all);
        QVERIFY(waitForAdvances(1));
        QCOMPARE(m_indexes.first(), std::optional<int>(2));
    }

    // An empty index means the current entry, which is 1 because seek() loads the queue there. The
    // last row asks for -700 ms and expects the position to be held at 0 in the entry it names.
    void seek_data()
    {
        QTest::addColumn<bool>("playing");
        QTest::addColumn<qint64>("positionMs");
        QTest::addColumn<std::optional<int>>("index");
        QTest::addColumn<int>("expectedIndex");
        QTest::addColumn<qint64>("expectedMs");

        QTest::newRow("within the entry, paused")
            << false << qint64(500) << std::optional<int>() << 1 << qint64(500);
        QTest::newRow("within the entry, playing")
            << true << qint64(400) << std::optional<int>(1) << 1 << qint64(400);
        QTest::newRow("another entry, paused")
            << false << qint64(300) << std::optional<int>(2) << 2 << qint64(300);
        QTest::newRow("another entry, playing")
            << true << qint64(0) << std::optional<int>(0) << 0 << qint64(0);
        QTest::newRow("before the start") << false << qint64(-700) << std::optional<int>(3) << 3 << qint64(0);
    }

    void seek()
    {
        QFETCH(bool, playing);
        QFETCH(qint64, positionMs);
        QFETCH(std::optional<int>, index);
        QFETCH(int, expectedIndex);
        QFETCH(qint64, expectedMs);

        load(files({0, 1, 2, 3}), 1);
        if (playing) {
            test::waitOrThrow(m_player->play());
        }
        // Created after play(), so the events below belong to the seek.
        QSignalSpy events(m_player.get(), &AudioPlayer::playbackEvent);
        test::waitOrThrow(m_player->seek(Milliseconds(positionMs), index));

        QCOMPARE(m_player->currentIndex(), std::optional<int>(expectedIndex));
        // Read straight after the seek has ended, with no event loop run in between, so the
        // playing rows expect the exact target as well.
        QCOMPARE(m_player->position(), Milliseconds(expectedMs));
        QCOMPARE(m_player->playing(), playing);
        QCOMPARE(m_player->processingState(), ProcessingState::ready);
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.last().at(0).value<PlayerEvent>().currentIndex, std::optional<int>(expectedIndex));
        if (playing) {
            // Playback goes on from there (on a busy machine the one-second entry may even end between
            // two looks, and the next one begin).
            QTRY_VERIFY_WITH_TIMEOUT(m_player->position() > Milliseconds(expectedMs)
                    || m_player->currentIndex() != std::optional<int>(expectedIndex),
                kTimeoutMs);
        } else {
            // A paused player must stay at the target; a seek that quietly started playback would
            // show up as a moved position.
            QTest::qWait(300);
            QCOMPARE(m_player->position(), Milliseconds(expectedMs));
        }
    }

    // The player takes a factor and the output a percentage: 0.35 becomes 35. Factors outside 0 to
    // 1 are held at the ends, so 1.7 gives 100 rather than 170, and -0.2 gives 0.
    void volume_data()
    {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("percent");

        QTest::newRow("within range") << 0.35 << 35.0;
        QTest::newRow("above one") << 1.7 << 100.0;
        QTest::newRow("below zero") << -0.2 << 0.0;
    }

    void volume()
    {
        QFETCH(double, volume);
        QFETCH(double, percent);

        m_player->setVolume(volume);
        // Checked before anything is loaded, so the volume must reach the output without a source.
        QCOMPARE(m_player->outputVolume(), percent);
        // Kept across sources.
        load(files({0, 1}), 0);
        load(files({2}), 0);
        QCOMPARE(m_player->outputVolume(), percent);
    }

    void stopReleasesPlaybackAndAPlayStartsAgain()
    {
        load(files({0, 1, 2}), 1);
        test::waitOrThrow(m_player->play());
        QSignalSpy events(m_player.get(), &AudioPlayer::playbackEvent);
        m_player->stop();
        // stop() is no task to wait for: the getters and the last event must show the idle state
        // as soon as it returns.
        QVERIFY(!m_player->playing());
        QCOMPARE(m_player->processingState(), ProcessingState::idle);
        QCOMPARE(m_player->position(), Milliseconds(0));
        QCOMPARE(events.last().at(0).value<PlayerEvent>().processingState, ProcessingState::idle);
        // Gives late reports from mpv time to arrive. None of them may lift the player out of idle
        // or count as an advance.
        QTest::qWait(300);
        QCOMPARE(m_player->processingState(), ProcessingState::idle);
        QVERIFY(m_indexes.isEmpty());

        // The queue is kept: the entry to play is chosen by seeking to it, then played.
        test::waitOrThrow(m_player->seek(Milliseconds(0), 2));
        QCOMPARE(m_player->currentIndex(), std::optional<int>(2));
        // Seeking after a stop chooses the entry but does not resume playback.
        QVERIFY(!m_player->playing());
        test::waitOrThrow(m_player->play());
        QVERIFY(m_player->playing());
        QCOMPARE(m_player->processingState(), ProcessingState::ready);

        // play() after stop() alone plays the current entry again.
        m_player->stop();
        test::waitOrThrow(m_player->play());
        QVERIFY(m_player->playing());
        QCOMPARE(m_player->currentIndex(), std::optional<int>(2));
    }

    void shuffleVisitsEveryEntryOncePerRound()
    {
        const int count = 4;
        load(files({0, 1, 2, 3}), 2);
        m_player->setShuffleModeEnabled(true);
        m_player->shuffle();
        test::waitOrThrow(m_player->play());

        // One round: every other entry once, then the start entry again.
        QVERIFY(waitForAdvances(count));
        // The start entry is put in beforehand. Three advances can complete the set of four only
        // if each is a different remaining entry, for example 0, 3, 1.
        QSet<int> round {2};
        for (int n = 0; n < count - 1; ++n) {
            QVERIFY(m_indexes.at(n).has_value());
            round.insert(*m_indexes.at(n));
        }
        QCOMPARE(round, QSet<int>({0, 1, 2, 3}));
        QCOMPARE(m_indexes.at(count - 1), std::optional<int>(2));

        // Shuffle off: the queue order again.
        const int current = *m_player->currentIndex();
        // No event loop runs between reading the current index and switching shuffle off, so no
        // advance slips in between and the list starts with queue order.
        m_indexes.clear();
        m_player->setShuffleModeEnabled(false);
        QVERIFY(waitForAdvances(2));
        // The remainder handles the wrap: from entry 3 of four the next two are 0 and 1.
        QCOMPARE(m_indexes.mid(0, 2), indexes({(current + 1) % count, (current + 2) % count}));
    }

    void aSecondLoadOvertakesTheFirst()
    {
        // A QCoro task starts running when it is called, so this load is already under way, though
        // not waited for, when the second one begins.
        QCoro::Task<> first = m_player->load(sources(files({0, 1, 2})), 2);
        test::waitOrThrow(m_player->load(sources(files({3, 1})), 1));
        // The overtaken load must still end, and without an error, or its caller would hang or
        // report a failure nobody can act on.
        test::waitOrThrow(std::move(first));
        QCOMPARE(m_player->currentIndex(), std::optional<int>(1));
        // The start index of the second load was 1, so reaching entry 0 as well shows that its
        // queue is usable.
        test::waitOrThrow(m_player->seek(Milliseconds(0), 0));
        QCOMPARE(m_player->currentIndex(), std::optional<int>(0));
        QCOMPARE(m_player->duration().has_value(), true);
    }

    void failuresAreMpvErrors()
    {
        try {
            // The start entry itself is missing, so the load has to fail rather than skip to the
            // good file behind it. Without an exception QFAIL ends the test.
            test::waitOrThrow(m_player->load(sources(files({-1, 1})), 0));
            QFAIL("loading a missing start entry succeeded");
        } catch (const AudioPlayerError& error) {
            QVERIFY(error.isPlatformError());
            QCOMPARE(error.code(), u"-13"_s);  // MPV_ERROR_LOADING_FAILED
            QCOMPARE(error.message(), u"loading failed"_s);
            QVERIFY2(error.text().contains(m_missing), qPrintable(error.text()));
        }

        // Here the start entry exists, so the load succeeds although a later file is missing. The
        // error appears when that entry is asked for by a seek, unlike an automatic advance, which
        // skips it.
        load(files({0, -1}), 0);
        try {
            test::waitOrThrow(m_player->seek(Milliseconds(0), 1));
            QFAIL("seeking into a missing entry succeeded");
        } catch (const AudioPlayerError& error) {
            QVERIFY(error.isPlatformError());
            QCOMPARE(error.code(), u"-13"_s);
        }

        // A separate player is needed because m_player already holds a queue.
        MpvAudioPlayer empty(MpvAudioPlayer::silentOptions());
        try {
            test::waitOrThrow(empty.play());
            QFAIL("playing without a source succeeded");
        } catch (const AudioPlayerError& error) {
            // This refusal does not come from mpv, so it must not be marked as a platform error.
            QVERIFY(!error.isPlatformError());
        }
    }

    void withoutASoundDeviceItPlaysSilently()
    {
        // An output that cannot open on any machine stands for a machine without a sound device.
        m_player.reset();
        // Declared before the player and so destroyed after it, which means messages from the
        // player's whole life are captured.
        LogCapture log;
        MpvAudioPlayer player({{u"ao"_s, u"alsa"_s}, {u"audio-device"_s, u"alsa/corvan-no-such-device"_s}});
        QList<std::optional<int>> advances;
        connect(&player, &AudioPlayer::currentIndexChanged, this,
            [&](std::optional<int> index) { advances.append(index); });
        test::waitOrThrow(player.load(sources(files({0, 1})), 0));
        // Drops index changes announced by the load, so the exact comparisons below see advances
        // alone.
        advances.clear();
        test::waitOrThrow(player.play());
        QTRY_VERIFY_WITH_TIMEOUT(player.position() > Milliseconds(0), kTimeoutMs);
        // This needs the list to be exactly {1}. The next entry lasts about a second, which leaves
        // the polling time to see it before 0 is added.
        QTRY_COMPARE_WITH_TIMEOUT(advances, indexes({1}), kTimeoutMs);
        const QString prefix = u"Audio output unavailable, playing silently: "_s;
        QTRY_COMPARE_WITH_TIMEOUT(log.linesStartingWith(prefix).size(), 1, kTimeoutMs);
        // One line for the run, however many entries open the output again.
        QTRY_COMPARE_WITH_TIMEOUT(advances, indexes({1, 0}), kTimeoutMs);
        // Read again after the wrap to entry 0, so a repeated warning for a later entry would be
        // counted.
        const QStringList lines = log.linesStartingWith(prefix);
        QCOMPARE(lines.size(), 1);
        // With mpv's own words on why.
        QVERIFY2(lines.first().contains(u"ao/alsa: "_s), qPrintable(lines.first()));
    }
};

}  // namespace corvan

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(corvan::TestMpvAudioPlayer)
#include "test_mpv_audio_player.moc"
