#pragma once

#include "composition_root.h"
#include "core/app_support_dirs.h"
#include "platform/media_session.h"
#include "platform/platform_services.h"
#include "platform/window_manager.h"

#include <memory>

class QMainWindow;

namespace corvan {

class CompositionRoot;
class CorvanApp;
class CorvanAudioHandler;

// The running application library: the composition root and the root view, kept until the process ends.
class RunningApp {
public:
    RunningApp(std::unique_ptr<CorvanAudioHandler> audioHandler, std::unique_ptr<CompositionRoot> root,
        CorvanApp* view);
    ~RunningApp();

    CompositionRoot& root() const { return *m_root; }
    CorvanApp* view() const { return m_view; }

private:
    // Declared first: the handler outlives the composition root that refers to it.
    std::unique_ptr<CorvanAudioHandler> m_audioHandler;
    std::unique_ptr<CompositionRoot> m_root;
    CorvanApp* m_view;
};

struct MediaSessionConfig;
// The media controls' configuration: channel "com.corvan.audio", "Corvan Playback", 10 s skips.
MediaSessionConfig mediaSessionConfig();

// The window options applied once before the window is first shown.
WindowOptions mainWindowOptions();

// The audio-session configuration for music playback, applied once at start.
AudioSessionConfig musicAudioSessionConfig();

// The start-up sequence. The shell has created the application object and the main window and registered
// the native services; this prepares the window (shown once its options apply, not awaited), announces
// the audio as music, creates the media-session handler through the media-session service, creates the
// composition root with that handler and mounts the root view into the window. `overrides` (its handler
// is ignored) lets a benchmark bring its own service; the shell passes none.
std::unique_ptr<RunningApp> startApp(QMainWindow& window, PlatformServices services,
    AppSupportDirs appSupportDirs = AppSupportDirs::standard(), CompositionOverrides overrides = {});

}  // namespace corvan
