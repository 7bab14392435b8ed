// The `corvan` executable: the Linux desktop shell that hosts the application library.
#include "main.h"
#include "main_window.h"
#include "native_services.h"
#include "termination_signals.h"
#ifdef CORVAN_E2E_HOOKS
#include "e2e_hooks.h"
#endif

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvan"));
    QApplication::setApplicationVersion(QStringLiteral(CORVAN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("corvan"));
    // The application ends when its last window closes.
    QApplication::setQuitOnLastWindowClosed(true);

    corvan::MainWindow window;
    // Logout, shutdown and Control+C end the program as closing its window does.
    const corvan::TerminationSignals terminationSignals(window);
    const auto services = corvan::registerNativeServices(window);
#ifdef CORVAN_E2E_HOOKS
    const auto app = corvan::startApp(window, services->platformServices(),
        corvan::AppSupportDirs::standard(), corvan::e2eOverridesFromEnvironment());
#else
    const auto app = corvan::startApp(window, services->platformServices());
#endif
    return QApplication::exec();
}
