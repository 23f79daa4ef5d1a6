/*
 * Turns a salvage report into JSON and puts it where the user asked. open() first turns down a
 * path that clashes with the run's inputs or destination, then opens either a special file
 * directly or a temporary one beside the target. Entries either stay in the report or, after
 * spoolEntries() has succeeded, go through addEntry() into a spool that write() copies between
 * head and tail. Both write() overloads end in the one taking bytes, which flushes, syncs and
 * renames. The destructor removes a temporary file still named in m_temporary.
 */
#include "cli/reportfile.h"

#include "base/argumentfile.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/interruptguard.h"
#include "base/terminaltext.h"
#include "extract/salvagereport.h"
#include "extract/spoolfile.h"

#include <QRandomGenerator>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder part and the last part of a path, trailing slashes aside.
void splitPath(QByteArray path, QByteArray &folder, QByteArray &name)
{
    // Stops at one character so that "/" itself survives; "a/b/" becomes "a/b".
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    const int slash = path.lastIndexOf('/');
    folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    // Cut from the by-value copy, so a caller may pass one variable as both path and folder, as
    // refused() does when it climbs.
    name = path.mid(slash + 1);
}

// The absolute path `path` leads to, links followed as far as it exists
// and its missing parts taken as written.
QByteArray resolvedPath(const QByteArray &path)
{
    // realpath() fails if any part is missing, hence the fallback below; the buffer it allocates
    // is released with free().
    if (char *real = ::realpath(path.isEmpty() ? "." : path.constData(), nullptr)) {
        const QByteArray out(real);
        std::free(real);
        return out;
    }
    QByteArray folder;
    QByteArray name;
    splitPath(path, folder, name);
    // A folder that cannot be resolved at all (the current one gone).
    if (name.isEmpty() || name == "." || folder == path)
        return QByteArray();
    // Recursion climbs to the deepest folder that exists, then adds the names back. With only /srv
    // present, /srv/new/r.json resolves /srv first, then gains "new" and "r.json".
    QByteArray base = resolvedPath(folder);
    if (base.isEmpty())
        return QByteArray();
    // A ".." below a missing part drops the last name of the base: "/a/b" gives "/a", and "/a"
    // gives "/", since at least one character is kept.
    if (name == "..")
        return base.left(std::max(1, base.lastIndexOf('/')));
    return base == "/" ? '/' + name : base + '/' + name;
}

// Device and inode together identify a file however its path is spelled, so hard links match too.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// By hand rather than through QJsonObject, which would sort the keys.
void appendString(QByteArray &out, const QByteArray &utf8)
{
    out += '"';
    for (const char c : utf8) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and be
        // escaped as control characters instead of passing through as UTF-8.
        const uchar u = uchar(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += QByteArray::number(u, 16).rightJustified(2, '0');
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendString(QByteArray &out, const QString &text)
{
    appendString(out, text.toUtf8());
}

// Names are bytes: JSON text carries UTF-8 only, so another name is given
// as the terminal shows it and, exactly, as base64.
void appendPath(QByteArray &out, const QByteArray &raw)
{
    // Decoding replaces invalid sequences, so only valid UTF-8 comes back byte for byte.
    if (QString::fromUtf8(raw).toUtf8() == raw) {
        appendString(out, raw);
        return;
    }
    appendString(out, TerminalText::escape(raw));
    out += ", \"path_bytes\": \"" + raw.toBase64() + '"';
}

} // namespace

ReportFile::~ReportFile()
{
    if (!m_temporary.isEmpty()) {
        m_file.close();
        ::unlink(m_temporary.constData());
    }
}

// Returns true when the report must not be written, with the reason already printed. A path that
// stat() cannot reach is not compared with the inputs, only with the destination.
bool ReportFile::refused(const CliOptions &options, int archive, const QByteArray &destination, bool intoFolder)
{
    struct stat report;
    if (::stat(m_path.constData(), &report) == 0) {
        struct stat other;
        if (archive >= 0 && ::fstat(archive, &other) == 0 && sameFile(report, other)) {
            Console::err(CliTexts::reportIs(m_path, CliTexts::ReportClash::Archive));
            return true;
        }
        if (options.passwordFrom == CliOptions::PasswordFrom::File
            && ::stat(options.passwordFile.constData(), &other) == 0 && sameFile(report, other)) {
            Console::err(CliTexts::reportIs(m_path, CliTexts::ReportClash::PasswordFile));
            return true;
        }
        // Standard input counts only when the run reads the archive or the password from it.
        if ((options.archive == "-" || options.passwordFrom == CliOptions::PasswordFrom::Stdin)
            && ::fstat(STDIN_FILENO, &other) == 0 && sameFile(report, other)) {
            Console::err(CliTexts::reportIs(m_path, CliTexts::ReportClash::StandardInput));
            return true;
        }
    }
    if (!intoFolder)
        return false;
    // Inside by where the names lead, or by a folder up the report's chain
    // that is the destination itself (reached another way, a bind mount).
    const QByteArray inside = resolvedPath(destination);
    const QByteArray target = resolvedPath(m_path);
    // The added slash keeps "/outer/r.json" from counting as inside "/out"; a destination of "/"
    // already ends in one.
    bool within = !inside.isEmpty() && !target.isEmpty()
                  && (target == inside || target.startsWith(inside == "/" ? inside : inside + '/'));
    struct stat folder;
    if (!within && !target.isEmpty() && ::stat(destination.constData(), &folder) == 0) {
        // Climbs from the target itself to "/", comparing each step; parts that do not exist yet
        // fail stat() and are passed over.
        for (QByteArray at = target;;) {
            struct stat status;
            if (::stat(at.constData(), &status) == 0 && sameFile(status, folder)) {
                within = true;
                break;
            }
            if (at == "/")
                break;
            QByteArray name;
            splitPath(at, at, name);
        }
    }
    if (within)
        Console::err(CliTexts::reportInside(m_path, destination));
    return within;
}

bool ReportFile::openTemporary(int &error)
{
    QByteArray folder;
    QByteArray name;
    splitPath(m_target, folder, name);
    // Hidden, beside it, and short enough for any name.
    const QByteArray stem = folder + "/." + name.left(200) + '.';
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The random part is below 2^32, at most 7 digits in base 36, so the name takes at most 1
        // + 200 + 1 + 7 = 209 bytes.
        const QByteArray candidate =
            stem + QByteArray::number(QRandomGenerator::global()->generate64() % 0x100000000ull, 36);
        // O_EXCL makes the call fail on a name already present, so no existing file is opened;
        // another name is then drawn.
        const int fd = ::open(candidate.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        // From here m_file owns the descriptor; if it does not take it, both descriptor and file
        // are cleaned up by hand.
        if (!m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            ::unlink(candidate.constData());
            error = EIO;
            return false;
        }
        m_temporary = candidate;
        return true;
    }
    error = EEXIST;
    return false;
}

bool ReportFile::open(const CliOptions &options, int archive, const QByteArray &destination, bool intoFolder,
                      int &status)
{
    m_path = options.reportFile;
    // Stands for every failure except an interrupt, which gives 128 plus the signal number, 130
    // for SIGINT.
    status = 2;
    if (refused(options, archive, destination, intoFolder))
        return false;
    struct stat there;
    const bool exists = ::stat(m_path.constData(), &there) == 0;
    bool opened = false;
    int error = 0;
    // This branch leaves m_target and m_temporary empty, which tells write() that there is nothing
    // to rename.
    if (exists && !S_ISREG(there.st_mode)) {
        // A terminal or a pipe is written to as it is: nothing there to keep.
        opened = openArgumentFile(m_file, m_path, O_WRONLY, QIODevice::WriteOnly, InterruptGuard::stopFlag());
        error = errno;
    } else {
        // Put in place of the file a link leads to, not of the link.
        m_target = exists ? resolvedPath(m_path) : m_path;
        if (m_target.isEmpty())
            m_target = m_path;
        opened = openTemporary(error);
    }
    if (!opened) {
        if (error == EINTR && InterruptGuard::interrupted()) {
            Console::err(CliTexts::interrupted());
            status = 128 + InterruptGuard::signalNumber();
        } else {
            Console::err(CliTexts::unableToWriteReport(m_path, error));
        }
        return false;
    }
    status = 0;
    return true;
}

bool ReportFile::write(const QByteArray &bytes)
{
    // The flush brings out buffered write errors and hands the data to the kernel, without which
    // fsync() would not cover it.
    bool ok = m_file.write(bytes) == bytes.size() && m_file.flush();
    QString why = m_file.errorString();
    if (ok && !m_temporary.isEmpty()) {
        // Whole on the disk before it takes the old report's place.
        if (::fsync(m_file.handle()) != 0 || ::rename(m_temporary.constData(), m_target.constData()) != 0) {
            ok = false;
            why = reason(errno);
        } else {
            // The file now bears its final name, so the destructor has nothing to remove. After a
            // failure the name stays set and the temporary file goes.
            m_temporary.clear();
        }
    }
    m_file.close();
    if (ok)
        return true;
    Console::err(CliTexts::unableToWriteReport(m_path, why));
    return false;
}

bool ReportFile::spoolEntries()
{
    QByteArray folder;
    QByteArray name;
    // After a direct open there is no m_target, so the folder comes from the resolved path.
    splitPath(m_target.isEmpty() ? resolvedPath(m_path) : m_target, folder, name);
    QString error;
    m_spool = openSpoolFile(folder, error, SpoolRead::Once);
    return m_spool != nullptr;
}

// Needs a successful spoolEntries() before it. A failed or short write is remembered rather than
// reported; later entries are dropped and write() gives the saved reason.
void ReportFile::addEntry(const SalvageReport::Entry &entry)
{
    if (m_spoolFailed)
        return;
    QByteArray out;
    appendSalvageEntryJson(out, entry, m_spooled == 0);
    if (m_spool->write(out) != out.size()) {
        m_spoolFailed = true;
        m_spoolError = m_spool->errorString();
    }
    ++m_spooled;
}

bool ReportFile::write(const SalvageReport &report)
{
    if (!m_spool)
        return write(salvageReportJson(report));
    const QByteArray head = salvageReportHead(report);
    // Back to the start of the spool, which still stands at its end after the last entry.
    bool ok = !m_spoolFailed && m_spool->seek(0) && m_file.write(head) == head.size();
    while (ok) {
        const QByteArray piece = m_spool->read(256 * 1024);
        if (piece.isEmpty())
            break;
        ok = m_file.write(piece) == piece.size();
    }
    m_spool.reset();
    // The tail goes through the bytes overload, so head, entries and tail are synced and renamed
    // together.
    if (ok)
        return write(salvageReportTail(report, m_spooled > 0));
    const QString why = m_spoolFailed ? m_spoolError : m_file.errorString();
    m_file.close();
    Console::err(CliTexts::unableToWriteReport(m_path, why));
    return false;
}

QByteArray salvageReportHead(const SalvageReport &report)
{
    // Leaves the object and its entries list open; salvageReportTail() closes both.
    return report.complete ? "{\"complete\": true, \"entries\": [" : "{\"complete\": false, \"entries\": [";
}

void appendSalvageEntryJson(QByteArray &out, const SalvageReport::Entry &entry, bool first)
{
    // The separator precedes an entry, so no comma trails the last one and the count need not be
    // known ahead.
    out += first ? "\n  {\"path\": " : ",\n  {\"path\": ";
    if (entry.named)
        appendPath(out, entry.rawPath);
    else
        out += "null";
    out += ", \"status\": ";
    appendString(out, SalvageReport::statusName(entry.status));
    out += entry.verified ? ", \"verified\": true" : ", \"verified\": false";
    out += ", \"offset\": " + QByteArray::number(entry.offset);
    // A negative size means unknown and is written as null.
    out += ", \"size\": " + (entry.size >= 0 ? QByteArray::number(entry.size) : QByteArray("null"));
    out += ", \"message\": ";
    appendString(out, entry.message);
    out += '}';
}

QByteArray salvageReportTail(const SalvageReport &report, bool anyEntries)
{
    // With no entries the list closes on the same line, as "entries": [].
    QByteArray out = anyEntries ? "\n], \"damage\": [" : "], \"damage\": [";
    for (int i = 0; i < report.damage.size(); ++i) {
        const SalvageReport::Damage &damage = report.damage[i];
        out += i == 0 ? "\n  {\"offset\": " : ",\n  {\"offset\": ";
        out += QByteArray::number(damage.offset);
        out += ", \"length\": " + QByteArray::number(damage.length);
        out += ", \"message\": ";
        appendString(out, damage.message);
        out += '}';
    }
    out += report.damage.isEmpty() ? "]}\n" : "\n]}\n";
    return out;
}

QByteArray salvageReportJson(const SalvageReport &report)
{
    // Uses the same three parts as the spooled path, so both give the same layout.
    QByteArray out = salvageReportHead(report);
    for (int i = 0; i < report.entries.size(); ++i)
        appendSalvageEntryJson(out, report.entries[i], i == 0);
    return out + salvageReportTail(report, !report.entries.isEmpty());
}
