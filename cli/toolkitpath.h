#ifndef EVIZAD_TOOLKITPATH_H
#define EVIZAD_TOOLKITPATH_H

#include <QDir>
#include <QString>

// A path from the command line as the toolkit must be handed it: Qt takes
// a path that starts with ':' for one of its built-in resources, so
// `-d :out` would name no folder on disk. An absolute path never does.
inline QString toolkitPath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return path;
    return QDir::currentPath() + QLatin1Char('/') + path;
}

#endif
