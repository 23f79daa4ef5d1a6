#include "cli/destination.h"

#include "cli/clitexts.h"
#include "cli/console.h"
#include "base/terminaltext.h"
#include "net/httpurl.h"

#include <cerrno>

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
        QByteArray archive = options.archive;
        if (HttpUrl::isUrl(archive)) {
            // The path's last part, as it stands (never decoded into a '/').
            archive = archive.left(archive.indexOf('#')).left(archive.indexOf('?'));
            archive = archive.mid(archive.indexOf("://") + 3);
            archive = archive.mid(archive.indexOf('/') < 0 ? archive.size() : archive.indexOf('/'));
        }
        QByteArray file = archive.mid(archive.lastIndexOf('/') + 1);
        const QByteArray suffix = QByteArrayLiteral(".wpress");
        if (file.size() > suffix.size() && file.right(suffix.size()).toLower() == suffix)
            file.chop(suffix.size());
        path = file.isEmpty() || file == "." || file == ".." ? QByteArray("./backup") : "./" + file;
    }
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace

Destination::Destination(const CliOptions &options)
    : m_options(options), m_folder(destinationOf(options), options.intoExisting)
{
}

Destination::~Destination() = default;

QString Destination::shown() const
{
    return TerminalText::escapePath(path());
}

QString Destination::removedText() const
{
    return m_options.intoExisting ? CliTexts::whatThisRunMade(shown()) : shown();
}

bool Destination::isFree()
{
    if (m_folder.isFree())
        return true;
    Console::err(m_folder.problem() == RestoreDestination::Problem::Exists
                     ? CliTexts::existsAlready(path())
                     : CliTexts::unableToCreate(path(), m_folder.error()));
    return false;
}

bool Destination::open()
{
    if (m_folder.open(m_options.restoreTimes, m_options.overwrite))
        return true;
    Console::err(m_folder.problem() == RestoreDestination::Problem::Open
                     ? CliTexts::unableToOpenFolder(path(), m_folder.error())
                     : CliTexts::unableToCreate(path(), m_folder.error()));
    return false;
}

bool Destination::passesFirstLook(ArchiveSurvey &archive, const std::function<bool(const EntryHeader &)> &select)
{
    const ExtractFailure clash = m_folder.firstClash(archive, select);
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

QString Destination::cannotRemoveText() const
{
    return m_options.intoExisting ? CliTexts::unableToRemove(removedText()) : CliTexts::unableToRemoveFolder(shown());
}
