#pragma once

#include "platform/platform_services.h"

#include <memory>

class QWidget;

namespace corvan {

class BuildAppVersion;
class DesktopUrlOpener;
class LinuxAudioSession;
class MpvAudioPlayer;
class MprisMediaSession;
class QtFolderPicker;
class QtKeychainSecureKeyStore;
class QtWindowManager;
class TagLibTagReader;

// The native services of the Linux desktop. The shell owns them for the life of the process.
class NativeServices {
public:
    NativeServices();
    ~NativeServices();
    NativeServices(const NativeServices&) = delete;
    NativeServices& operator=(const NativeServices&) = delete;

    // The view handed to the application library.
    PlatformServices platformServices() const;

private:
    friend std::unique_ptr<NativeServices> registerNativeServices(QWidget& window);

    std::unique_ptr<MprisMediaSession> m_mediaSession;
    std::unique_ptr<LinuxAudioSession> m_audioSession;
    std::unique_ptr<TagLibTagReader> m_tagReader;
    std::unique_ptr<QtFolderPicker> m_folderPicker;
    std::unique_ptr<QtKeychainSecureKeyStore> m_secureKeyStore;
    std::unique_ptr<MpvAudioPlayer> m_audioPlayer;
    std::unique_ptr<BuildAppVersion> m_appVersion;
    std::unique_ptr<DesktopUrlOpener> m_urlOpener;
    std::unique_ptr<QtWindowManager> m_windowManager;
};

// Registers the native services in their fixed order: media-session service, audio-session
// configuration, tag reader, folder picker, secure key store, database engine, audio player, app version,
// screen information, SQLite access, URL opener, window manager. Services this build does not provide
// keep their place in the order.
std::unique_ptr<NativeServices> registerNativeServices(QWidget& window);

}  // namespace corvan
