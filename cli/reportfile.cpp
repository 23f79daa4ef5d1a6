#include "cli/reportfile.h"

#include "cli/argumentfile.h"
#include "cli/console.h"
#include "cli/interruptguard.h"
#include "cli/terminaltext.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An absolute path with "." and ".." parts resolved and no doubled "/",
// from the bytes given; the folder it starts from is the current one.
QByteArray lexicalPath(const QByteArray &path)
{
    QByteArray base;
    if (!path.startsWith('/')) {
        char *current = ::getcwd(nullptr, 0);
        base = current ? QByteArray(current) : QByteArray();
        std::free(current);
    }
    QByteArrayList parts;
    for (const QByteArray &part : (base + '/' + path).split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    return '/' + parts.join('/');
}

} // namespace

ReportFile::~ReportFile()
{
    if (m_created && !m_written) {
        m_file.close();
        ::unlink(m_path.constData());
    }
}

bool ReportFile::open(const CliOptions &options, QFile &archive, const QByteArray &destination, bool intoFolder,
                      int &status)
{
    m_path = options.reportFile;
    const QString shown = TerminalText::escapePath(m_path);
    status = 2;
    if (intoFolder) {
        const QByteArray inside = lexicalPath(destination) + '/';
        if ((lexicalPath(m_path) + '/').startsWith(inside)) {
            Console::err(QStringLiteral("The report %1 would be written inside the destination %2.")
                             .arg(shown, TerminalText::escapePath(destination)));
            return false;
        }
    }
    struct stat before;
    const bool existed = ::lstat(m_path.constData(), &before) == 0;
    // Not truncated yet: it may be the archive under another name.
    if (!openArgumentFile(m_file, m_path, O_WRONLY | O_CREAT, QIODevice::WriteOnly)) {
        const int error = errno;
        if (error == EINTR && InterruptGuard::interrupted()) {
            Console::err(QStringLiteral("Interrupted"));
            status = 128 + InterruptGuard::signalNumber();
        } else {
            Console::err(QStringLiteral("Unable to write the report %1: %2")
                             .arg(shown, QString::fromLocal8Bit(std::strerror(error))));
        }
        return false;
    }
    m_created = !existed;
    struct stat report;
    struct stat read;
    if (::fstat(m_file.handle(), &report) != 0 || ::fstat(archive.handle(), &read) != 0) {
        Console::err(QStringLiteral("Unable to write the report %1: %2")
                         .arg(shown, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (report.st_dev == read.st_dev && report.st_ino == read.st_ino) {
        Console::err(QStringLiteral("The report %1 is the backup being salvaged.").arg(shown));
        return false;
    }
    if (S_ISREG(report.st_mode) && ::ftruncate(m_file.handle(), 0) != 0) {
        Console::err(QStringLiteral("Unable to write the report %1: %2")
                         .arg(shown, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    status = 0;
    return true;
}

bool ReportFile::write(const QByteArray &bytes)
{
    m_written = true;
    if (m_file.write(bytes) == bytes.size() && m_file.flush())
        return true;
    Console::err(QStringLiteral("Unable to write the report %1: %2")
                     .arg(TerminalText::escapePath(m_path), m_file.errorString()));
    return false;
}
