#pragma once

// What the parts of MpvAudioPlayer share: the ids of the mpv properties it observes and the error of a
// failed mpv call.

#include "platform/audio_player.h"

#include <QByteArray>
#include <QString>

#include <mpv/client.h>

namespace corvan::mpv {

// Ids of the observed mpv properties (mpv's reply_userdata).
enum ObservedProperty : quint64 {
    kPause = 1,
    kCoreIdle,
    kIdleActive,
    kDuration,
    kCurrentAo,
    kPausedForCache,
};

inline AudioPlayerError error(int code, const QString& what)
{
    const QString message = QString::fromUtf8(mpv_error_string(code));
    return AudioPlayerError(what + QStringLiteral(": ") + message, true, QString::number(code), message);
}

inline QByteArray secondsText(Milliseconds position)
{
    return QByteArray::number(static_cast<double>(position.count()) / 1000.0, 'f', 3);
}

}  // namespace corvan::mpv
