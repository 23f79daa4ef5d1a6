#ifndef EVIZAD_TESTS_ARCHIVETESTUTIL_H
#define EVIZAD_TESTS_ARCHIVETESTUTIL_H

#include "filetree.h"
#include "wpresswriter.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMetaType>
#include <QStringList>

Q_DECLARE_METATYPE(FileMap)
Q_DECLARE_METATYPE(WriterOptions)

namespace testutil {

using ::listTree;
using ::readTree;

// Deterministic letters, a fresh random one each byte: text that
// compresses to about half, so that sizes around the job and chunk limits
// stay around them once compressed.
inline QByteArray letterBytes(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = char('a' + (state >> 28));
    }
    return out;
}

// Deterministic bytes. Compressible data is runs of eight equal letters, so
// that the compressors (bzip2 above all) have work but finish fast; the
// other kind does not compress.
inline QByteArray patternBytes(qint64 size, quint32 seed, bool compressible = false)
{
    QByteArray out;
    out.resize(int(size));
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < out.size(); ++i) {
        if (!compressible || i % 8 == 0)
            state = state * 1664525u + 1013904223u;
        out[i] = compressible ? char('a' + (state >> 28)) : char(state >> 24);
    }
    return out;
}


// Empty when the maps agree, otherwise the first difference in words.
inline QString treeDifference(const FileMap &actual, const FileMap &expected)
{
    if (actual.keys() != expected.keys())
        return QStringLiteral("files [%1], expected [%2]")
            .arg(actual.keys().join(QLatin1String(", ")), expected.keys().join(QLatin1String(", ")));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QByteArray &got = actual.value(it.key());
        if (got != it.value())
            return QStringLiteral("%1 holds %2 bytes \"%3\", expected %4 bytes \"%5\"")
                .arg(it.key(), QString::number(got.size()),
                     QString::fromLatin1(got.left(40).toPercentEncoding()),
                     QString::number(it.value().size()),
                     QString::fromLatin1(it.value().left(40).toPercentEncoding()));
    }
    return QString();
}

#define COMPARE_TREE(root, expected)                                                                         \
    do {                                                                                                     \
        const QString difference_ = testutil::treeDifference(testutil::readTree(root), expected);            \
        QVERIFY2(difference_.isEmpty(), qPrintable(difference_));                                            \
    } while (false)


// The options of an encrypted archive.
inline WriterOptions encryptedOptions(int compression, const QString &password = QStringLiteral("secret"))
{
    WriterOptions options;
    options.encrypted = true;
    options.password = password;
    options.compression = compression;
    return options;
}

inline WriterOptions compressedOptions(int compression, bool gzip = false)
{
    WriterOptions options;
    options.compression = compression;
    options.gzip = gzip;
    return options;
}

inline QByteArray endMarker()
{
    return QByteArray(WriterHeaderSize, '\0');
}

} // namespace testutil

#endif
