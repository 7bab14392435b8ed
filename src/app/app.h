#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <utility>

class QStackedWidget;
class QTranslator;

namespace corvan {

class CompositionRoot;
class GlobalUpdateBanner;
class Locale;

// The root view: the routed screen filling the window, and over it the application-wide banner layer.
// It fixes the theme and the interface language and follows the router. From its first frame it holds
// the account session, the encryption session, sync, the first-open event and the update banner; their
// work with the key store and the service starts once that frame has been painted.
class CorvanApp final : public QWidget {
    Q_OBJECT

public:
    explicit CorvanApp(CompositionRoot& root, QWidget* parent = nullptr);
    ~CorvanApp() override;

    // The screen of the current location (the top of the route stack), or null while there is none.
    QWidget* currentScreen() const;
    GlobalUpdateBanner* bannerLayer() const { return m_banner; }

    // Without a first paint (a window that is never exposed) the start-up work waits this long at most.
    static constexpr int firstFrameFallbackMs = 3000;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* _buildScreen(const QString& location);
    void _showStack(const QStringList& stack);
    void _applyLocale(const Locale& locale);
    void _layoutLayers();
    void _firstFramePainted();

    CompositionRoot& m_root;
    QStackedWidget* m_routeHost;
    GlobalUpdateBanner* m_banner;
    bool m_firstFramePainted = false;
    QTranslator* m_toolkitTranslator;
    // One screen per entry of the route stack, with the location it was built for.
    QList<std::pair<QString, QPointer<QWidget>>> m_pages;
};

}  // namespace corvan
