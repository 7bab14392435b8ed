#pragma once

#include "core/app_support_dirs.h"

#include <QString>

namespace corvan {

// The first-open state file "app_lifecycle_events_state.json": {"firstOpenSent": true} once the event
// has been delivered. Found like the other settings files: the current folder, else the legacy one.
class AppLifecycleEventsStore {
public:
    explicit AppLifecycleEventsStore(AppSupportDirs dirs);

    // Whether the file says the event was sent ("firstOpenSent" exactly true); false when it is missing
    // or blank. Throws when the content is not a JSON object (a damaged current file is first moved
    // aside, so that the next start sends the event and writes a sound file).
    bool loadFirstOpenSent() const;

    // Writes {"firstOpenSent": true} atomically at the current location. Throws FileSystemError.
    void saveFirstOpenSent() const;

private:
    QString _stateFile(bool forWrite = false) const;

    AppSupportDirs m_dirs;
};

}  // namespace corvan
