#pragma once

#include "platform/app_version.h"
#include "platform/url_opener.h"

#include <QList>
#include <QUrl>

namespace corvan::test {

// The running version, as given.
class FixedAppVersion final : public AppVersion {
public:
    explicit FixedAppVersion(QString text) : m_text(std::move(text)) { }
    QString version() const override { return m_text; }

private:
    QString m_text;
};

// Notes every address it is asked to open and opens none; reports `succeeds` (a browser that cannot be
// started when false).
class RecordingUrlOpener final : public UrlOpener {
public:
    QList<QUrl> opened;
    bool succeeds = true;

    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return succeeds;
    }
};

}  // namespace corvan::test
