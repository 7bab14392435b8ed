#include "mp4_gapless.h"

#include <QFile>
#include <QStringList>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

using namespace Qt::StringLiterals;

namespace corvan {

std::optional<double> mp4GaplessEndSeconds(const QString& path)
{
    const QString lower = path.toLower();
    if (!lower.endsWith(u".m4a"_s) && !lower.endsWith(u".mp4"_s) && !lower.endsWith(u".m4b"_s)) {
        return std::nullopt;
    }
    const QByteArray fileName = QFile::encodeName(path);
    TagLib::FileStream stream(fileName.constData(), true);
    if (!stream.isOpen()) {
        return std::nullopt;
    }
    TagLib::MP4::File file(&stream, true, TagLib::AudioProperties::Fast);
    if (!file.isValid() || file.tag() == nullptr || file.audioProperties() == nullptr) {
        return std::nullopt;
    }
    const TagLib::MP4::Item item = file.tag()->item("----:com.apple.iTunes:iTunSMPB");
    if (!item.isValid() || item.toStringList().isEmpty()) {
        return std::nullopt;
    }
    // " 00000000 <delay> <padding> <samples> ..." in hexadecimal, the sample count 16 digits wide.
    const QStringList fields
        = QString::fromStdString(item.toStringList().front().to8Bit(true)).split(u' ', Qt::SkipEmptyParts);
    if (fields.size() < 4) {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong samples = fields.at(3).toULongLong(&ok, 16);
    const int rate = file.audioProperties()->sampleRate();
    if (!ok || samples == 0 || rate <= 0) {
        return std::nullopt;
    }
    // Half a sample past the last one, so that rounding keeps the last and drops the first of the padding.
    return (double(samples) + 0.5) / double(rate);
}

}  // namespace corvan
