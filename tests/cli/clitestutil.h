#ifndef EVIZAD_TESTS_CLITESTUTIL_H
#define EVIZAD_TESTS_CLITESTUTIL_H

#include "filetree.h"
#include "wpresswriter.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMetaType>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

Q_DECLARE_METATYPE(WriterOptions)

namespace clitest {

using ::listTree;
using ::readTree;

// Deterministic bytes; the compressible kind repeats a small alphabet so that
// compressors have work to do without taking long.
inline QByteArray patternBytes(int size, quint32 seed, bool compressible = false)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = compressible ? char('a' + (state >> 28)) : char(state >> 24);
    }
    return out;
}



// What an archive of `entries` written with a metadata entry extracts to.
inline FileMap expectedTree(const QList<TestEntry> &entries, const WriterOptions &options)
{
    FileMap files;
    files.insert(QStringLiteral("package.json"), metadataJson(options));
    for (const TestEntry &entry : entries) {
        const bool atRoot = entry.prefix.isEmpty() || entry.prefix == QLatin1String(".");
        files.insert(atRoot ? entry.name : entry.prefix + QLatin1Char('/') + entry.name, entry.content);
    }
    return files;
}

// Runs the program in a session of its own, so that it has no controlling
// terminal unless one is handed to it: a test run from a shell must not
// find the developer's terminal behind /dev/tty.
class SessionProcess : public QProcess
{
public:
    // The child opens this terminal after leaving the session, which makes
    // it its controlling terminal.
    void setControllingTerminal(const QByteArray &path) { m_terminal = path; }

protected:
    void setupChildProcess() override
    {
        ::setsid();
        if (!m_terminal.isEmpty()) {
            const int fd = ::open(m_terminal.constData(), O_RDWR);
            (void)fd;
        }
    }

private:
    QByteArray m_terminal;
};

} // namespace clitest

#endif
