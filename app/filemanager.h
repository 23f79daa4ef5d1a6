#ifndef EVIZAD_FILEMANAGER_H
#define EVIZAD_FILEMANAGER_H

#include <QString>
#include <QStringList>

// The program that shows a folder in the desktop's file manager, with its
// arguments.
struct FileManagerCommand
{
    QString program;
    QStringList arguments;
};

enum class DesktopKind { Windows, FreeDesktop };

#ifdef Q_OS_WIN
constexpr DesktopKind CurrentDesktop = DesktopKind::Windows;
#else
constexpr DesktopKind CurrentDesktop = DesktopKind::FreeDesktop;
#endif

// Windows: explorer on the folder's canonical native path, led by "/select,"
// when no folder exists there. Elsewhere the desktop's opener on the folder;
// it takes a single location and has no "select" form.
FileManagerCommand fileManagerCommand(const QString &folderPath, DesktopKind desktop = CurrentDesktop);

#endif
