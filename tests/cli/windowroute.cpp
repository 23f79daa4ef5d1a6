// The window's restore without its widgets, for tst_differential: the steps
// MainWindow::extractInto takes (the walk of the headers on a device of its
// own, a password only where one is needed, BackupFile::extractAll into a
// folder made for the run, removed again when the run fails), with what the
// window would show printed instead.
//
//   windowroute ARCHIVE PASSWORD_FILE DESTINATION THREADS
//
// Standard output: "status: ok|corrupted|failed|unopened|exists", then on a
// failure "kind: N", "offset: N", "entry: NAME" where one is named, and
// "cause:" followed by the lines the window's message ends with.

#include "archive/backupfile.h"
#include "archive/restorearchive.h"
#include "archive/restoredestination.h"
#include "archive/restoretexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 5) {
        std::fputs("usage: windowroute ARCHIVE PASSWORD_FILE DESTINATION THREADS\n", stderr);
        return 64;
    }
    const QString backupPath = arguments.at(1);
    QByteArray password;
    QFile passwordFile(arguments.at(2));
    if (passwordFile.open(QIODevice::ReadOnly))
        password = passwordFile.readLine();
    while (password.endsWith('\n') || password.endsWith('\r'))
        password.chop(1);
    const QString destination = arguments.at(3);
    const int threads = arguments.at(4).toInt();

    RestoreDestination made(QFile::encodeName(destination), false);
    if (!made.make()) {
        print("status: exists\n");
        return 2;
    }
    QFile walked(backupPath);
    RestoreArchive archive(walked);
    const bool walkOpen = walked.open(QIODevice::ReadOnly);
    // The window asks for a password only where it is needed.
    if (!walkOpen || !archive.endsWhole() || !archive.needsPassword())
        password.clear();
    BackupFile device(backupPath, password);
    device.setDecodeThreads(threads);
    if (!device.open(QIODevice::ReadOnly)) {
        made.remove();
        print("status: unopened\n");
        return 2;
    }
    if (!walkOpen || !archive.endsWhole()) {
        made.remove();
        const QString reason = archive.notBackupReason();
        const QString cause = reason.isEmpty()
            ? archive.whereItEnds()
            : RestoreTexts::notBackup(RestoreTexts::shown(QFileInfo(backupPath).fileName()), reason);
        print("status: corrupted\ncause:\n" + cause.toUtf8() + '\n');
        return 2;
    }
    device.useArchive(archive);
    QString errorText;
    QObject::connect(&device, &BackupFile::error, [&errorText](const QString &message) { errorText = message; });
    const bool extracted = device.extractAll(QDir(destination));
    device.close();
    if (extracted) {
        print("status: ok\n");
        return 0;
    }
    const RestoreOutcome &outcome = device.lastOutcome();
    const QString cause = RestoreTexts::causeOf(outcome.failure, outcome.wrongPassword);
    made.remove();
    QByteArray text = "status: failed\nkind: " + QByteArray::number(int(outcome.failure.kind))
        + "\noffset: " + QByteArray::number(outcome.failure.offset) + '\n';
    if (outcome.failure.hasEntry)
        text += "entry: " + RestoreTexts::shownEntry(outcome.failure.entry).toUtf8() + '\n';
    print(text + "cause:\n" + (cause.isEmpty() ? errorText : cause).toUtf8() + '\n');
    return 1;
}
