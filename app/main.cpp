// The utility's entry: one application, one delegate with its window, the event loop.
#include <QApplication>

#include "app_delegate.h"
#include "camera_discovery.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vantric Utility"));
    QApplication::setApplicationVersion(QStringLiteral(VTC_APP_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("vantric-utility"));
    // Closing the one window ends the application.
    QApplication::setQuitOnLastWindowClosed(true);

    AppDelegate delegate([](FdWatch& watch) { return StartUSBHID(watch); });
    delegate.window->show();
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
