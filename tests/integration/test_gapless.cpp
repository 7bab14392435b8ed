// Gapless playback through real libmpv: tracks cut at sample boundaries from one continuous sine sweep,
// encoded by sox (flac), lame (mp3 with its LAME header of encoder delay and padding) and ffmpeg (AAC in
// m4a, with iTunes' gapless information of delay, padding and length), played one after another by the
// player into mpv's pcm output and matched with the signal. Every join must add or drop no sample and be
// no rougher than the signal's own largest step (AAC a little more, see the table).
#include "gapless_seams.h"
#include "mpv_audio_player.h"
#include "test_support.h"

#include <QSignalSpy>

#include <qcoro/qcorotask.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

class TestGapless : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void consecutiveTracksJoinWithoutAGap_data()
    {
        QTest::addColumn<QString>("format");
        // How much rougher than the signal's own step a join may be. AAC codes a track's first and last
        // frames against the silence the encoder pads them with, so the few samples beside a cut come
        // back a little less exact than the rest (a twentieth of the step here); no sample is inserted.
        QTest::addColumn<double>("roughness");
        QTest::newRow("flac") << u"flac"_s << 1.0;
        QTest::newRow("mp3 with encoder delay and padding") << u"mp3"_s << 1.0;
        QTest::newRow("m4a with iTunes' gapless information") << u"m4a-itunes"_s << 1.25;
    }

    void consecutiveTracksJoinWithoutAGap()
    {
        QFETCH(QString, format);
        QFETCH(double, roughness);
        test::TestDirs dirs;
        // Three tracks of about 0.7 s, cut off every codec's frame grid.
        const std::vector<int16_t> signal = gapless::sineSweep(3 * 30000 + 911);
        const QList<qsizetype> cuts {30000 + 457, 60000 + 803};
        const gapless::EncodedTracks tracks = gapless::encodeSegments(signal, cuts, format, dirs.root());
        QVERIFY2(tracks.error.isEmpty(), qPrintable(tracks.error));

        const QString output = dirs.path(u"out.wav"_s);
        auto player = std::make_unique<MpvAudioPlayer>(QList<MpvOption> {{u"ao"_s, u"pcm"_s},
            {u"ao-pcm-file"_s, output}, {u"audio-format"_s, u"s16"_s}, {u"audio-channels"_s, u"mono"_s},
            {u"audio-samplerate"_s, QString::number(gapless::kSampleRate)}});
        QList<AudioPlayer::Source> sources;
        for (qsizetype i = 0; i < tracks.paths.size(); ++i) {
            sources.append({tracks.paths.at(i), i + 1});
        }
        QCoro::waitFor(player->load(sources, 0));
        // The queue has been played through once when it wraps from its last entry to its first.
        QList<int> indexes;
        connect(player.get(), &AudioPlayer::currentIndexChanged, this, [&](std::optional<int> index) {
            if (index) {
                indexes.append(*index);
            }
        });
        QCoro::waitFor(player->play());
        QTRY_VERIFY_WITH_TIMEOUT(indexes.size() >= 3 && indexes.constLast() == 0, 30000);
        QCOMPARE(indexes.mid(0, 3), (QList<int> {1, 2, 0}));
        player.reset();  // closes the output file

        const std::optional<std::vector<int16_t>> rendered = gapless::readWave(output);
        QVERIFY(rendered.has_value());
        const gapless::SeamReport report = gapless::measureSeams(signal, *rendered, cuts);
        QVERIFY2(!report.error, qPrintable(report.error.value_or(QString())));
        QCOMPARE(report.seams.size(), 2);
        for (const gapless::Seam& seam : report.seams) {
            QCOMPARE(seam.samplesInserted, 0);
            QVERIFY2(seam.jump <= roughness * report.signalStep,
                qPrintable(
                    u"join jump %1 over the signal's step %2"_s.arg(seam.jump).arg(report.signalStep)));
        }
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestGapless)
#include "test_gapless.moc"
