#ifndef EVIZAD_TESTS_ARCHIVETESTUTIL_H
#define EVIZAD_TESTS_ARCHIVETESTUTIL_H

#include "wpresswriter.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMetaType>
#include <QStringList>

// Relative path below a folder -> file content.
using FileMap = QMap<QString, QByteArray>;
Q_DECLARE_METATYPE(FileMap)

namespace testutil {

// Deterministic bytes. Compressible data repeats short runs so that the
// compressors have work but finish fast; the other kind does not compress.
inline QByteArray patternBytes(qint64 size, quint32 seed, bool compressible = false)
{
    QByteArray out;
    out.resize(int(size));
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = compressible ? char('a' + (state >> 28)) : char(state >> 24);
    }
    return out;
}

// Every file below `root`, hidden ones included.
inline FileMap readTree(const QString &root)
{
    FileMap files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files.insert(base.relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                                  : QByteArray("<unreadable>"));
    }
    return files;
}

// Every file and folder below `root`, as relative paths; folders end in "/".
inline QStringList listTree(const QString &root)
{
    QStringList entries;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries << base.relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    entries.sort();
    return entries;
}

inline QByteArray archiveOf(const QList<TestEntry> &entries, const WriterOptions &options = {},
                            bool withMetadata = true, bool withEndMarker = true)
{
    return buildArchive(entries, options, withMetadata, withEndMarker);
}

inline QByteArray endMarker()
{
    return QByteArray(WriterHeaderSize, '\0');
}

} // namespace testutil

#endif
