#include "app/filemanager.h"

#include <QDir>
#include <QFileInfo>

FileManagerCommand fileManagerCommand(const QString &folderPath, DesktopKind desktop)
{
    const QFileInfo info(folderPath);
    const QString canonical = QDir::toNativeSeparators(info.canonicalFilePath());

    FileManagerCommand command;
    if (desktop == DesktopKind::Windows) {
        command.program = QStringLiteral("explorer");
        if (!info.isDir())
            command.arguments << QStringLiteral("/select,");
        command.arguments << canonical;
    } else {
        command.program = QStringLiteral("xdg-open");
        // An empty argument would make the opener show its usage; the
        // given path at least names what was meant.
        command.arguments << (canonical.isEmpty() ? QDir::toNativeSeparators(folderPath) : canonical);
    }
    return command;
}
