#include "main.h"

#include "app.h"
#include "composition_root.h"
#include "platform/audio_player.h"
#include "platform/media_session.h"
#include "platform/window_manager.h"
#include "services/corvan_audio_handler.h"

#include <QApplication>
#include <QMainWindow>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace corvan {

RunningApp::RunningApp(
    std::unique_ptr<CorvanAudioHandler> audioHandler, std::unique_ptr<CompositionRoot> root, CorvanApp* view)
    : m_audioHandler(std::move(audioHandler)),
      m_root(std::move(root)),
      m_view(view)
{
}

RunningApp::~RunningApp() = default;

WindowOptions mainWindowOptions()
{
    return {QSize(1100, 720), QSize(900, 600), true, u"Corvan"_s};
}

MediaSessionConfig mediaSessionConfig()
{
    MediaSessionConfig config;
    config.notificationChannelId = u"com.corvan.audio"_s;
    config.notificationChannelName = u"Corvan Playback"_s;
    config.notificationIcon = u"mipmap/ic_launcher"_s;
    return config;
}

AudioSessionConfig musicAudioSessionConfig()
{
    return {u"Corvan"_s, u"music"_s};
}

std::unique_ptr<RunningApp> startApp(QMainWindow& window, PlatformServices services,
    AppSupportDirs appSupportDirs, CompositionOverrides overrides)
{
    // 1. The toolkit's binding to the host: the shell created the application object.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        throw std::logic_error("startApp needs a QApplication");
    }

    // 2–3. The window is prepared on the next turn of the event loop and shown exactly once, after its
    // options apply; start-up does not wait for it.
    WindowManager* windowManager = services.windowManager;
    windowManager->ensureInitialized();
    windowManager->waitUntilReadyToShow(mainWindowOptions(), [windowManager] {
        windowManager->show();
        windowManager->focus();
    });

    // 4. The audio session: this program plays music.
    if (services.audioSession != nullptr) {
        services.audioSession->configure(musicAudioSessionConfig());
    }

    // 5. The media-session service creates the one handler and connects it to the media controls.
    std::unique_ptr<CorvanAudioHandler> handler;
    if (services.audioPlayer != nullptr) {
        const auto makeHandler = [&]() -> MediaSessionHandler* {
            handler = std::make_unique<CorvanAudioHandler>(*services.audioPlayer, services.audioSession);
            return handler.get();
        };
        if (services.mediaSession != nullptr) {
            services.mediaSession->initialize(
                mediaSessionConfig(), makeHandler, [windowManager] { windowManager->focus(); });
        } else {
            makeHandler();
        }
    }

    // 6. The composition root, with the handler as its one override.
    overrides.audioHandler = handler.get();
    auto root = std::make_unique<CompositionRoot>(services, std::move(appSupportDirs), std::move(overrides));

    // 7. The root view.
    auto* view = new CorvanApp(*root);
    window.setCentralWidget(view);
    return std::make_unique<RunningApp>(std::move(handler), std::move(root), view);
}

}  // namespace corvan
