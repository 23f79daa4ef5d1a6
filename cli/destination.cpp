#include "cli/destination.h"

#include "cli/clitexts.h"
#include "cli/console.h"
#include "base/terminaltext.h"
#include "extract/directorytarget.h"
#include "format/archivesurvey.h"
#include "format/entryheader.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The destination as the user gave it or as it is named after the
// archive: its file name less ".wpress", in the current folder. Cutting at
// the first dot, as the window does, would send every backup of
// www.example.com to ./www. Standard input has no name to go by.
QByteArray destinationOf(const CliOptions &options)
{
    QByteArray path = options.destination;
    if (!options.destinationGiven && options.archive == "-") {
        path = "./backup";
    } else if (!options.destinationGiven) {
        QByteArray file = options.archive.mid(options.archive.lastIndexOf('/') + 1);
        const QByteArray suffix = QByteArrayLiteral(".wpress");
        if (file.size() > suffix.size() && file.right(suffix.size()).toLower() == suffix)
            file.chop(suffix.size());
        path = "./" + file;
    }
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace

Destination::Destination(const CliOptions &options) : m_options(options), m_path(destinationOf(options)) {}

Destination::~Destination() = default;

QString Destination::shown() const
{
    return TerminalText::escapePath(m_path);
}

QString Destination::removedText() const
{
    return m_options.intoExisting ? CliTexts::whatThisRunMade(shown()) : shown();
}

// An existing destination, a dangling link included, is never written into.
bool Destination::isFree() const
{
    if (m_options.intoExisting)
        return true;
    struct stat status;
    if (::lstat(m_path.constData(), &status) == 0) {
        Console::err(CliTexts::existsAlready(m_path));
        return false;
    }
    if (errno == ENOENT)
        return true;
    Console::err(CliTexts::unableToCreate(m_path, errno));
    return false;
}

bool Destination::open()
{
    if (!m_options.intoExisting && ::mkdir(m_path.constData(), 0777) != 0) {
        Console::err(CliTexts::unableToCreate(m_path, errno));
        return false;
    }
    m_made = !m_options.intoExisting;
    m_target = std::make_unique<DirectoryTarget>(m_path, m_options.intoExisting);
    m_target->setRestoreTimes(m_options.restoreTimes);
    if (m_options.intoExisting)
        m_target->setIntoExisting(m_options.overwrite);
    if (m_target->openError() == 0)
        return true;
    Console::err(CliTexts::unableToOpenFolder(m_path, m_target->openError()));
    m_target.reset();
    if (m_made)
        ::rmdir(m_path.constData());
    return false;
}

bool Destination::passesFirstLook(ArchiveSurvey &archive, const std::function<bool(const EntryHeader &)> &select)
{
    if (!m_options.intoExisting)
        return true;
    ExtractFailure clash;
    archive.visitAll([&](const EntryHeader &header, qint64 offset) {
        if ((!select || select(header)) && !isRefusedEntryPath(header.prefix, header.name))
            clash = m_target->checkExisting(header, offset);
        return !clash.failed();
    });
    if (!clash.failed())
        return true;
    Console::err(failureText(clash, remove()));
    return false;
}

QString Destination::failureText(const ExtractFailure &failure, bool removed, const QString &cause) const
{
    QString text = CliTexts::runFailure(failure, m_options.mode);
    if (!cause.isEmpty())
        text += QLatin1Char('\n') + cause;
    // With -C, a file in the way is met by the first look or, from a pipe,
    // by the run: either way DIR is left as it was.
    if (removed && m_options.intoExisting && failure.kind == ExtractFailure::Kind::CreateFile
        && failure.errorNumber == EEXIST)
        text += QLatin1Char('\n') + CliTexts::overwriteHint();
    if (!removed)
        text += QLatin1Char('\n') + cannotRemoveText();
    return text;
}

ExtractFailure Destination::commit()
{
    return m_target ? m_target->commit() : ExtractFailure();
}

bool Destination::remove()
{
    if (!m_target)
        return true;
    if (m_options.intoExisting)
        return m_target->removeCreated();
    m_target.reset();
    return removeFolderTree(m_path);
}

QString Destination::cannotRemoveText() const
{
    return m_options.intoExisting ? CliTexts::unableToRemove(removedText()) : CliTexts::unableToRemoveFolder(shown());
}

void Destination::dropIfEmpty()
{
    if (m_made)
        ::rmdir(m_path.constData());
}
