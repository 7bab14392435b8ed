// Gapless playback through the real player: consecutive tracks cut at sample boundaries from one
// continuous sine sweep, encoded as flac (sox), mp3 (lame, with its LAME header of encoder delay and
// padding) and m4a (ffmpeg's AAC, as ffmpeg writes it and with iTunes' gapless information added), played
// one after another by the player over libmpv into mpv's pcm output (a WAVE file, 16-bit mono at 44.1 kHz),
// then matched with the signal. Prints `name: value` lines per format: samples inserted (negative:
// dropped) at each join, the largest jump between neighbouring samples at the joins, and the largest step
// of the signal itself (a join no rougher than that is not heard).
//   gapless_bench [--tracks N] [--seconds S] [--gapless-audio yes|weak|no]
// By default the player's own gapless setting is used; --gapless-audio overrides it for comparison.
#include "../tests/support/gapless_seams.h"
#include "mpv_audio_player.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

using namespace Qt::StringLiterals;
using namespace corvan;

namespace {

QCoro::Task<QString> failureOf(QCoro::Task<> task)
{
    QString failure;
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    co_return failure;
}

// Plays the tracks once through into `output`; an error text, or nothing.
QString render(const QStringList& tracks, const QString& output, const QString& gaplessAudio)
{
    QList<MpvOption> options {{u"ao"_s, u"pcm"_s}, {u"ao-pcm-file"_s, output}, {u"audio-format"_s, u"s16"_s},
        {u"audio-channels"_s, u"mono"_s}, {u"audio-samplerate"_s, QString::number(gapless::kSampleRate)}};
    if (!gaplessAudio.isEmpty()) {
        options.append({u"gapless-audio"_s, gaplessAudio});
    }
    auto player = std::make_unique<MpvAudioPlayer>(options);
    QList<AudioPlayer::Source> sources;
    for (qsizetype i = 0; i < tracks.size(); ++i) {
        sources.append({tracks.at(i), i + 1});
    }
    QString failure = QCoro::waitFor(failureOf(player->load(sources, 0)));
    if (failure.isEmpty()) {
        failure = QCoro::waitFor(failureOf(player->play()));
    }
    if (!failure.isEmpty()) {
        return failure;
    }
    // Played through once when the queue wraps to its first entry again after its last.
    QEventLoop loop;
    bool reachedLast = false;
    QObject::connect(player.get(), &AudioPlayer::currentIndexChanged, &loop, [&](std::optional<int> index) {
        if (index == int(tracks.size()) - 1) {
            reachedLast = true;
        } else if (reachedLast && index == 0) {
            loop.quit();
        }
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reachedLast) {
        return u"the last track was never reached"_s;
    }
    // Leaves a moment of the wrapped first track in the file, then closes the output (the file's header
    // is completed when mpv closes it).
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    player.reset();
    return {};
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    int trackCount = 4;
    double seconds = 1.3;
    QString gaplessAudio;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == u"--tracks"_s) {
            trackCount = std::max(2, args.at(i + 1).toInt());
        } else if (args.at(i) == u"--seconds"_s) {
            seconds = std::max(0.2, args.at(i + 1).toDouble());
        } else if (args.at(i) == u"--gapless-audio"_s) {
            gaplessAudio = args.at(i + 1);
        }
    }
    QTemporaryDir dir;
    const qsizetype perTrack = qsizetype(seconds * gapless::kSampleRate);
    const std::vector<int16_t> signal = gapless::sineSweep(perTrack * trackCount);
    // Cuts off every codec's frame grid (mp3 frames are 1152 samples, AAC 1024, flac blocks 4096).
    QList<qsizetype> cuts;
    for (int k = 1; k < trackCount; ++k) {
        cuts.append(perTrack * k + 337 * k);
    }
    std::printf("gapless_tracks: %d of %.2f s (cut at samples", trackCount, seconds);
    for (const qsizetype cut : std::as_const(cuts)) {
        std::printf(" %lld", qlonglong(cut));
    }
    std::printf(")\n");
    std::printf("gapless_signal_largest_step: %d\n", gapless::largestStep(signal));
    std::printf(
        "gapless_audio_option: %s\n", gaplessAudio.isEmpty() ? "the player's own" : qPrintable(gaplessAudio));
    int status = 0;
    for (const QString& format : {u"flac"_s, u"mp3"_s, u"m4a"_s, u"m4a-itunes"_s}) {
        QDir().mkpath(dir.path() + u'/' + format);
        const gapless::EncodedTracks encoded
            = gapless::encodeSegments(signal, cuts, format, dir.path() + u'/' + format);
        if (!encoded.error.isEmpty()) {
            std::fprintf(stderr, "gapless_bench: %s\n", qPrintable(encoded.error));
            return 1;
        }
        const QString output = dir.path() + u'/' + format + u"/out.wav"_s;
        QElapsedTimer timer;
        timer.start();
        const QString failure = render(encoded.paths, output, gaplessAudio);
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "gapless_bench: %s: %s\n", qPrintable(format), qPrintable(failure));
            return 1;
        }
        const std::optional<std::vector<int16_t>> rendered = gapless::readWave(output);
        if (!rendered) {
            std::fprintf(stderr, "gapless_bench: %s: mpv wrote no readable WAVE file\n", qPrintable(format));
            return 1;
        }
        const gapless::SeamReport report = gapless::measureSeams(signal, *rendered, cuts);
        const QByteArray name = QString(format).replace(u'-', u'_').toLatin1();
        if (report.error) {
            std::printf("gapless_%s: %s\n", name.constData(), qPrintable(*report.error));
            status = 1;
            continue;
        }
        qint64 worstInserted = 0;
        int worstJump = 0;
        std::printf("gapless_%s_samples_inserted:", name.constData());
        for (const gapless::Seam& seam : report.seams) {
            std::printf(" %lld", qlonglong(seam.samplesInserted));
            if (std::abs(seam.samplesInserted) > std::abs(worstInserted)) {
                worstInserted = seam.samplesInserted;
            }
            worstJump = std::max(worstJump, seam.jump);
        }
        std::printf(" (per join; negative: dropped)\n");
        std::printf("gapless_%s_worst_inserted: %lld\n", name.constData(), qlonglong(worstInserted));
        std::printf("gapless_%s_largest_join_jump: %d (signal step %d, ratio %.2f)\n", name.constData(),
            worstJump, report.signalStep, double(worstJump) / double(report.signalStep));
        std::printf("gapless_%s_leading_samples: %lld\n", name.constData(), qlonglong(report.leadingSamples));
        std::printf("gapless_%s_match_rms: %.4f (of full scale)\n", name.constData(), report.worstMismatch);
        std::printf("gapless_%s_render_s: %.2f\n", name.constData(), double(timer.nsecsElapsed()) / 1e9);
        if (format == u"m4a"_s && worstInserted != 0) {
            // Why the file as ffmpeg writes it keeps a gap, and what closes it (the m4a-itunes line).
            std::printf(
                "gapless_m4a_why: libavformat 59 (FFmpeg 5.1, under libmpv 0.35) takes the encoder "
                "delay off the start (edit list, iTunSMPB) but never the padding of the last AAC frame "
                "off the end, and no mpv or demuxer option does; the end of the edit list that "
                "ffmpeg's AAC encoder writes is itself short of the original, so it cannot serve. "
                "A file with iTunes' gapless information (iTunSMPB) is cut where its audio ends.\n");
        }
        std::fflush(stdout);
    }
    return status;
}
