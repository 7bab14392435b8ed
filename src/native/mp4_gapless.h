#pragma once

#include <QString>

#include <optional>

namespace corvan {

// Where the original audio of an MP4 file (.m4a, .mp4, .m4b) ends, in seconds from its first sample
// that plays, read from iTunes' gapless information (the "iTunSMPB" item: encoder delay, padding, and the
// sample count of the original); nothing for other files and files without it. The decoder takes the
// encoder delay off the start by itself, but nothing takes the padding of the last frame off the end.
std::optional<double> mp4GaplessEndSeconds(const QString& path);

}  // namespace corvan
