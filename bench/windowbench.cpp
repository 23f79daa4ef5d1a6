// Times BackupFile::extractAll as the window runs it (an application object,
// the main window's progress slot connected, events processed on every read)
// against the same call with neither, so the cost the window adds per block
// can be told apart from the extraction itself. Started by bench/run.sh.

#include "app/mainwindow.h"
#include "archive/backupfile.h"
#include "base/threadbudget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

enum class Variant { Bare, Console, Window };

double nowSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// What one read costs beyond the read itself: the signal and a turn of the
// event loop. With `moving` the percentage changes every time, so the
// window repaints its bar; otherwise nothing is repainted.
double blockCostMicros(BackupFile &file, bool moving)
{
    const int rounds = moving ? 500 : 20000;
    const double start = nowSeconds();
    for (int i = 0; i < rounds; ++i) {
        emit file.progress(moving ? float(i % 100) : 50.0f);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return (nowSeconds() - start) / rounds * 1e6;
}

struct Measurement
{
    bool ok = false;
    double seconds = 0;
    qint64 emissions = 0;
    qint64 changes = 0; // emissions that moved the bar to a new value
    double blockMicros = 0;
    double repaintMicros = 0;
};

Measurement measure(const QString &archive, const QString &destination, MainWindow *window)
{
    Measurement result;
    BackupFile file(archive, QString());
    file.setDecodeThreads(decodeThreads(0)); // as the window does
    if (!file.open(QIODevice::ReadOnly) || !file.checkEndMarker())
        return result;
    if (window)
        QObject::connect(&file, &BackupFile::progress, window, &MainWindow::extractProgress);
    QObject counter;
    qint64 emissions = 0;
    qint64 changes = 0;
    int shown = -1;
    if (window) {
        QObject::connect(&file, &BackupFile::progress, &counter, [&](float percent) {
            ++emissions;
            if (int(percent) != shown) {
                shown = int(percent);
                ++changes;
            }
        });
    }
    if (!QDir().mkdir(destination))
        return result;

    const double start = nowSeconds();
    result.ok = file.extractAll(QDir(destination));
    result.seconds = nowSeconds() - start;
    result.emissions = emissions;
    result.changes = changes;
    QObject::disconnect(&file, &BackupFile::progress, &counter, nullptr);
    result.blockMicros = blockCostMicros(file, false);
    result.repaintMicros = blockCostMicros(file, true);
    return result;
}

int usage()
{
    std::fprintf(stderr, "usage: evizad-bench-window bare|console|window ARCHIVE DESTINATION\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    Variant variant;
    if (std::strcmp(argv[1], "bare") == 0)
        variant = Variant::Bare;
    else if (std::strcmp(argv[1], "console") == 0)
        variant = Variant::Console;
    else if (std::strcmp(argv[1], "window") == 0)
        variant = Variant::Window;
    else
        return usage();
    const QString archive = QString::fromLocal8Bit(argv[2]);
    const QString destination = QString::fromLocal8Bit(argv[3]);

    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<MainWindow> window;
    if (variant == Variant::Console) {
        app = std::make_unique<QCoreApplication>(argc, argv);
    } else if (variant == Variant::Window) {
        app = std::make_unique<QApplication>(argc, argv);
        window = std::make_unique<MainWindow>();
        window->show();
        // As during an extraction: the bar replaces the name label.
        if (auto *label = window->findChild<QLabel *>(QStringLiteral("backupNameLabel")))
            label->hide();
        if (auto *bar = window->findChild<QProgressBar *>(QStringLiteral("progressBar")))
            bar->show();
        QCoreApplication::processEvents();
    }

    const Measurement result = measure(archive, destination, window.get());
    if (!result.ok) {
        std::fprintf(stderr, "extraction of %s failed\n", argv[2]);
        return 1;
    }
    std::printf("seconds=%.6f\nemissions=%lld\nchanges=%lld\nblockMicros=%.3f\nrepaintMicros=%.3f\n",
                result.seconds, static_cast<long long>(result.emissions), static_cast<long long>(result.changes),
                result.blockMicros, result.repaintMicros);
    return 0;
}
