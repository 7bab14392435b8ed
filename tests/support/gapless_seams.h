#pragma once

// Measuring the joins of consecutive tracks cut from one continuous signal: how many samples the player
// inserted or dropped at each join, and the largest jump between two neighbouring samples there, next
// to the largest step of the signal itself. Shared by the gapless test and the gapless benchmark; plain
// functions over 16-bit mono samples, no Qt Test inside.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace corvan::gapless {

constexpr int kSampleRate = 44100;

// A logarithmic sine sweep from `fromHz` to `toHz` over `samples` samples at `amplitude` (of full scale),
// continuous in phase: any cut of it joins again without a jump larger than its own step.
inline std::vector<int16_t> sineSweep(
    qsizetype samples, double fromHz = 110.0, double toHz = 880.0, double amplitude = 0.5)
{
    std::vector<int16_t> signal(static_cast<size_t>(samples));
    const double duration = double(samples) / kSampleRate;
    const double k = std::log(toHz / fromHz);
    for (qsizetype i = 0; i < samples; ++i) {
        const double t = double(i) / kSampleRate;
        const double phase = 2.0 * M_PI * fromHz * duration / k * (std::exp(t / duration * k) - 1.0);
        signal[static_cast<size_t>(i)]
            = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(phase)));
    }
    return signal;
}

// The largest difference between two neighbouring samples.
inline int largestStep(const std::vector<int16_t>& samples, size_t from = 0, size_t to = SIZE_MAX)
{
    int largest = 0;
    to = std::min(to, samples.size());
    for (size_t i = from + 1; i < to; ++i) {
        largest = std::max(largest, std::abs(int(samples[i]) - int(samples[i - 1])));
    }
    return largest;
}

// A 16-bit mono PCM WAVE file of the samples.
inline QByteArray waveFile(const int16_t* samples, size_t count)
{
    const auto le32 = [](QByteArray& out, quint32 value) {
        for (int b = 0; b < 4; ++b) {
            out.append(char((value >> (8 * b)) & 0xff));
        }
    };
    const auto le16 = [](QByteArray& out, quint16 value) {
        out.append(char(value & 0xff));
        out.append(char(value >> 8));
    };
    const quint32 dataBytes = quint32(count * 2);
    QByteArray out;
    out.append("RIFF");
    le32(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    le32(out, 16);
    le16(out, 1);  // PCM
    le16(out, 1);  // mono
    le32(out, kSampleRate);
    le32(out, kSampleRate * 2);
    le16(out, 2);
    le16(out, 16);
    out.append("data");
    le32(out, dataBytes);
    out.append(reinterpret_cast<const char*>(samples), qsizetype(dataBytes));
    return out;
}

// The samples of a 16-bit PCM WAVE file (the first channel when there are more); nothing when the file
// is not one. mpv's pcm output may leave the sizes in the header unset: the data runs to the end.
inline std::optional<std::vector<int16_t>> readWave(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE") {
        return std::nullopt;
    }
    const auto u16 = [&](qsizetype at) { return quint16(uchar(bytes[at]) | (uchar(bytes[at + 1]) << 8)); };
    const auto u32 = [&](qsizetype at) { return quint32(u16(at)) | (quint32(u16(at + 2)) << 16); };
    int channels = 0;
    int bits = 0;
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = u32(at + 4);
        const qsizetype body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            channels = u16(body + 2);
            bits = u16(body + 14);
        } else if (id == "data") {
            if (channels < 1 || bits != 16) {
                return std::nullopt;
            }
            qsizetype end = bytes.size();
            if (size != 0 && size != 0xffffffffu && body + qsizetype(size) <= bytes.size()) {
                end = body + qsizetype(size);
            }
            const qsizetype frames = (end - body) / (2 * channels);
            std::vector<int16_t> samples(static_cast<size_t>(frames));
            for (qsizetype f = 0; f < frames; ++f) {
                samples[static_cast<size_t>(f)] = int16_t(u16(body + f * 2 * channels));
            }
            return samples;
        }
        at = body + qsizetype(size) + (size & 1);
    }
    return std::nullopt;
}

// One join between consecutive tracks.
struct Seam {
    qint64 samplesInserted = 0;  // samples the player added at the join (negative: dropped)
    int jump = 0;  // the largest step between neighbouring output samples around the join
};

struct SeamReport {
    std::optional<QString> error;  // the output could not be matched with the signal
    qint64 leadingSamples = 0;  // samples of output before the signal begins
    QList<Seam> seams;
    int signalStep = 0;  // the largest step of the signal itself
    double worstMismatch = 0;  // largest RMS difference of a matched window, of full scale
};

namespace detail {

// The mean squared difference of `window` samples of the signal from `at` and the output from
// `at + lag`; infinite when the output does not reach.
inline double mismatch(const std::vector<int16_t>& signal, const std::vector<int16_t>& output, size_t at,
    qint64 lag, size_t window)
{
    if (qint64(at) + lag < 0 || size_t(qint64(at) + lag) + window > output.size()) {
        return std::numeric_limits<double>::infinity();
    }
    const int16_t* a = signal.data() + at;
    const int16_t* b = output.data() + size_t(qint64(at) + lag);
    double sum = 0;
    for (size_t i = 0; i < window; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum / double(window);
}

// The lag in `from`..`to` where the output matches the signal best around `at`.
inline std::pair<qint64, double> bestLag(const std::vector<int16_t>& signal,
    const std::vector<int16_t>& output, size_t at, qint64 from, qint64 to, size_t window)
{
    qint64 best = from;
    double bestError = std::numeric_limits<double>::infinity();
    for (qint64 lag = from; lag <= to; ++lag) {
        const double error = mismatch(signal, output, at, lag, window);
        if (error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    return {best, bestError};
}

}  // namespace detail

// Matches the output with the signal segment by segment (`cuts` are the sample positions where one track
// ends and the next begins) and measures every join. A lossy codec changes the samples a little; the
// match is the lag of least difference, so a join that inserts or drops samples shows as a change of lag
// from one segment to the next.
inline SeamReport measureSeams(
    const std::vector<int16_t>& signal, const std::vector<int16_t>& output, const QList<qsizetype>& cuts)
{
    SeamReport report;
    report.signalStep = largestStep(signal);
    constexpr size_t kWindow = 2048;
    constexpr qint64 kSearch = 6000;  // samples a join may move the rest by, either way
    QList<qsizetype> starts {0};
    starts += cuts;
    QList<qint64> lags;
    for (qsizetype k = 0; k < starts.size(); ++k) {
        const size_t begin = size_t(starts.at(k));
        const size_t end = k + 1 < starts.size() ? size_t(starts.at(k + 1)) : signal.size();
        if (end <= begin + kWindow) {
            report.error = QStringLiteral("segment %1 is shorter than the matching window").arg(k);
            return report;
        }
        const size_t at = begin + (end - begin - kWindow) / 2;
        const qint64 from = lags.isEmpty() ? 0 : lags.constLast() - kSearch;
        const qint64 to = lags.isEmpty() ? qint64(kSampleRate) : lags.constLast() + kSearch;
        const auto [lag, error] = detail::bestLag(signal, output, at, from, to, kWindow);
        if (!std::isfinite(error)) {
            report.error = QStringLiteral("the output ends before segment %1").arg(k);
            return report;
        }
        report.worstMismatch = std::max(report.worstMismatch, std::sqrt(error) / 32768.0);
        lags.append(lag);
    }
    report.leadingSamples = lags.constFirst();
    for (qsizetype k = 0; k < cuts.size(); ++k) {
        Seam seam;
        seam.samplesInserted = lags.at(k + 1) - lags.at(k);
        // Around the join in the output: from the end of one track's samples to the start of the next's.
        const qint64 first = qint64(cuts.at(k)) + lags.at(k) - 32;
        const qint64 last = qint64(cuts.at(k)) + lags.at(k + 1) + 32;
        seam.jump
            = largestStep(output, size_t(std::max<qint64>(0, first)), size_t(std::max<qint64>(0, last)));
        report.seams.append(seam);
    }
    return report;
}

// iTunes' gapless information, as the files of its AAC encoder carry it, written into an MP4 file made by
// ffmpeg's AAC encoder (which writes none): the encoder delay (ffmpeg's is 1024 samples, as its edit list
// says), the padding up to the end of the last 1024-sample frame, and the sample count of the original.
inline bool addITunesGaplessInfo(const QString& path, qint64 samples)
{
    constexpr qint64 kDelay = 1024;
    constexpr qint64 kFrame = 1024;
    const qint64 frames = (kDelay + samples + kFrame - 1) / kFrame;
    const QString value = QStringLiteral(" 00000000 %1 %2 %3 00000000 00000000 00000000 00000000 00000000 "
                                         "00000000 00000000 00000000")
                              .arg(kDelay, 8, 16, QLatin1Char('0'))
                              .arg(frames * kFrame - kDelay - samples, 8, 16, QLatin1Char('0'))
                              .arg(samples, 16, 16, QLatin1Char('0'))
                              .toUpper();
    TagLib::MP4::File file(QFile::encodeName(path).constData());
    if (!file.isValid() || file.tag() == nullptr) {
        return false;
    }
    file.tag()->setItem("----:com.apple.iTunes:iTunSMPB",
        TagLib::MP4::Item(TagLib::StringList(TagLib::String(value.toStdString(), TagLib::String::UTF8))));
    return file.save();
}

// Cuts the signal at `cuts` and writes each part as a WAVE file, then encodes it: "flac" with sox, "mp3"
// with lame (its LAME header carries the encoder delay and padding), "m4a" with ffmpeg's AAC encoder (its
// edit list gives the encoder delay), "m4a-itunes" the same with iTunes' gapless information added (see
// addITunesGaplessInfo). The encoded files, in order; an error text instead when a tool failed.
struct EncodedTracks {
    QStringList paths;
    QString error;
};

inline EncodedTracks encodeSegments(const std::vector<int16_t>& signal, const QList<qsizetype>& cuts,
    const QString& format, const QString& folder)
{
    EncodedTracks result;
    QList<qsizetype> bounds {0};
    bounds += cuts;
    bounds.append(qsizetype(signal.size()));
    for (qsizetype k = 0; k + 1 < bounds.size(); ++k) {
        const QString base = folder + QStringLiteral("/part%1").arg(k);
        const QString wave = base + QStringLiteral(".wav");
        QFile file(wave);
        if (!file.open(QIODevice::WriteOnly)) {
            result.error = QStringLiteral("cannot write ") + wave;
            return result;
        }
        file.write(waveFile(signal.data() + bounds.at(k), size_t(bounds.at(k + 1) - bounds.at(k))));
        file.close();
        const bool itunes = format == QStringLiteral("m4a-itunes");
        const QString target = base + u'.' + (itunes ? QStringLiteral("m4a") : format);
        QString program;
        QStringList arguments;
        if (format == QStringLiteral("flac")) {
            program = QStringLiteral("sox");
            arguments = {wave, target};
        } else if (format == QStringLiteral("mp3")) {
            program = QStringLiteral("lame");
            arguments
                = {QStringLiteral("--quiet"), QStringLiteral("-b"), QStringLiteral("192"), wave, target};
        } else if (format == QStringLiteral("m4a") || itunes) {
            program = QStringLiteral("ffmpeg");
            arguments = {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                QStringLiteral("-y"), QStringLiteral("-i"), wave, QStringLiteral("-c:a"),
                QStringLiteral("aac"), QStringLiteral("-b:a"), QStringLiteral("192k"), target};
        } else {
            result.error = QStringLiteral("unknown format ") + format;
            return result;
        }
        QProcess encoder;
        encoder.start(program, arguments);
        if (!encoder.waitForFinished(60000) || encoder.exitStatus() != QProcess::NormalExit
            || encoder.exitCode() != 0) {
            result.error = program + QStringLiteral(" failed: ")
                + QString::fromLocal8Bit(encoder.readAllStandardError());
            return result;
        }
        if (itunes && !addITunesGaplessInfo(target, bounds.at(k + 1) - bounds.at(k))) {
            result.error = QStringLiteral("cannot write the gapless information of ") + target;
            return result;
        }
        result.paths.append(target);
    }
    return result;
}

}  // namespace corvan::gapless
