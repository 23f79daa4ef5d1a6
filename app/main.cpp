#include "app/mainwindow.h"

#include <QApplication>

#include <csignal>

namespace {

// Caught, SIGXFSZ lets a write past a file-size limit (ulimit -f) fail with
// EFBIG like a full disk, instead of ending the window with a partial folder.
extern "C" void onFileSizeLimit(int)
{
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGXFSZ, onFileSizeLimit);
    // The window's class on X11 and its id on Wayland, so that task bars
    // match it to the desktop entry (StartupWMClass) whatever argv[0] is.
    QApplication::setApplicationName(QStringLiteral("diradad-evizad"));
    QApplication::setDesktopFileName(QStringLiteral("org.diradad.Evizad"));
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    window.openFromArguments(QApplication::arguments().mid(1));
    return app.exec();
}
