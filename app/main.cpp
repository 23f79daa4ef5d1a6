#include "app/mainwindow.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Caught, SIGXFSZ lets a write past a file-size limit (ulimit -f) fail with
// EFBIG like a full disk, instead of ending the window with a partial folder.
extern "C" void onFileSizeLimit(int)
{
}

const char Usage[] =
    "Usage: diradad-evizad [FILE]\n"
    "       diradad-evizad --help | --version\n"
    "\n"
    "Opens the Diradad EVIZAD window, which extracts a WordPress .wpress backup\n"
    "into a folder; with FILE, the window opens with that backup chosen.\n"
    "It needs a graphical display. On a server or over SSH, use the command line,\n"
    "evizad (see evizad --help).\n";

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Without a display Qt aborts with advice to reinstall; say what is wrong
// instead. A platform named on the command line or in the environment
// (offscreen, vnc) needs none.
bool displayReachable(int argc, char **argv)
{
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM"))
        return true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    }
    return false;
}

int run(int argc, char **argv)
{
    // The window's class on X11 and its id on Wayland, so that task bars
    // match it to the desktop entry (StartupWMClass) whatever argv[0] is.
    QApplication::setApplicationName(QStringLiteral("diradad-evizad"));
    QApplication::setDesktopFileName(QStringLiteral("org.diradad.Evizad"));
    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    QStringList arguments = QApplication::arguments().mid(1);
    // `diradad-evizad -- --help` opens a backup named --help.
    if (!arguments.isEmpty() && arguments.first() == QLatin1String("--"))
        arguments.removeFirst();
    window.openFromArguments(arguments);
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    // Answered before the toolkit starts: they need no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 2;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("diradad-evizad " EVIZAD_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 2;
        }
    }
    if (!displayReachable(argc, argv)) {
        std::fputs("diradad-evizad: no graphical display (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                   "On a server or over SSH, extract with the command line: evizad site.wpress "
                   "(see evizad --help).\n",
                   stderr);
        return 1;
    }
    std::signal(SIGXFSZ, onFileSizeLimit);
    // An extraction catches its own lack of memory; this is for the rest
    // (the toolkit starting), said without asking for more memory.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("diradad-evizad: out of memory: Cannot allocate memory\n", stderr);
        return 1;
    }
}
