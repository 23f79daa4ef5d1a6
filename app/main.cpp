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
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    return app.exec();
}
