#pragma once

namespace corvan {

class AppVersion;
class AudioPlayer;
class AudioSession;
class FolderPicker;
class MediaSessionService;
class SecureKeyStore;
class TagReader;
class UrlOpener;
class WindowManager;

// The native services the application library calls. The shell owns them for the life of the process
// and hands this view to the library at start.
struct PlatformServices {
    MediaSessionService* mediaSession = nullptr;
    AudioSession* audioSession = nullptr;
    TagReader* tagReader = nullptr;
    FolderPicker* folderPicker = nullptr;
    SecureKeyStore* secureKeyStore = nullptr;
    AudioPlayer* audioPlayer = nullptr;
    AppVersion* appVersion = nullptr;
    UrlOpener* urlOpener = nullptr;
    WindowManager* windowManager = nullptr;
};

}  // namespace corvan
