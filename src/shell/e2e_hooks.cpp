#include "e2e_hooks.h"

#include <QHostAddress>
#include <QProcessEnvironment>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

std::optional<QUrl> loopbackUrlFrom(const QProcessEnvironment& environment, const QString& name)
{
    const QString text = environment.value(name).trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    const QString host = url.host();
    const bool loopback = host == u"localhost"_s || QHostAddress(host).isLoopback();
    if (!url.isValid() || (url.scheme() != u"http"_s && url.scheme() != u"https"_s) || !loopback) {
        std::fprintf(stderr, "E2E hooks: %s refused (an http(s) URL on a loopback host is required)\n",
            qPrintable(name));
        return std::nullopt;
    }
    std::fprintf(stderr, "E2E hooks: %s = %s\n", qPrintable(name), qPrintable(url.toString()));
    return url;
}

}  // namespace

CompositionOverrides e2eOverridesFromEnvironment()
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    CompositionOverrides overrides;
    overrides.apiBaseUrl = loopbackUrlFrom(environment, u"CORVAN_TEST_API_BASE_URL"_s);
    overrides.webBaseUrl = loopbackUrlFrom(environment, u"CORVAN_TEST_WEB_BASE_URL"_s);
    return overrides;
}

}  // namespace corvan
