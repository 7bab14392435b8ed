#include "native_services.h"

#include "build_app_version.h"
#include "desktop_url_opener.h"
#include "linux_audio_session.h"
#include "mpris_media_session.h"
#include "mpv_audio_player.h"
#include "process_heap.h"
#include "qt_folder_picker.h"
#include "qt_window_manager.h"
#include "qtkeychain_secure_key_store.h"
#include "taglib_tag_reader.h"

namespace corvan {

NativeServices::NativeServices() = default;
NativeServices::~NativeServices() = default;

PlatformServices NativeServices::platformServices() const
{
    PlatformServices services;
    services.mediaSession = m_mediaSession.get();
    services.audioSession = m_audioSession.get();
    services.audioPlayer = m_audioPlayer.get();
    services.tagReader = m_tagReader.get();
    services.folderPicker = m_folderPicker.get();
    services.secureKeyStore = m_secureKeyStore.get();
    services.appVersion = m_appVersion.get();
    services.urlOpener = m_urlOpener.get();
    services.windowManager = m_windowManager.get();
    return services;
}

std::unique_ptr<NativeServices> registerNativeServices(QWidget& window)
{
    // The allocator first, before the application's records are made.
    configureProcessHeap();
    auto services = std::make_unique<NativeServices>();
    // Media-session service: MPRIS on the session bus, published once the handler exists.
    services->m_mediaSession = std::make_unique<MprisMediaSession>();
    // Audio-session configuration: carried by the audio player, attached below.
    services->m_audioSession = std::make_unique<LinuxAudioSession>();
    // Audio tag reader.
    services->m_tagReader = std::make_unique<TagLibTagReader>();
    // Folder picker.
    services->m_folderPicker = std::make_unique<QtFolderPicker>();
    // Secure key store: the desktop's Secret Service; nothing is asked of it before the first frame.
    services->m_secureKeyStore = std::make_unique<QtKeychainSecureKeyStore>();
    // The database engine has no service of its own in this build.
    // Audio player: one mpv instance for the whole run.
    services->m_audioPlayer = std::make_unique<MpvAudioPlayer>();
    services->m_audioSession->attachPlayer(*services->m_audioPlayer);
    // App version information.
    services->m_appVersion = std::make_unique<BuildAppVersion>();
    // Screen information is Qt's own (QScreen), read by the window manager when it places the window.
    // URL opener.
    services->m_urlOpener = std::make_unique<DesktopUrlOpener>();
    // Window manager.
    services->m_windowManager = std::make_unique<QtWindowManager>(window);
    return services;
}

}  // namespace corvan
