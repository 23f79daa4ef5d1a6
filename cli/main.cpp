#include "cli/clioptions.h"
#include "cli/commandrunner.h"
#include "cli/console.h"

#include <QCoreApplication>

namespace {

// The reader logs a failed entry on the warning channel as well as through
// its error signal; here the signal's text is printed in full, and a second
// copy would only break into the progress line.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        qt_message_output(type, context, message);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);

    CliOptions options;
    QString error;
    if (!CliParser::parse(QCoreApplication::arguments().mid(1), options, error)) {
        Console::err(QStringLiteral("evizad: %1\nTry 'evizad --help' for more information.").arg(error));
        return CommandRunner::ExitUsage;
    }
    return CommandRunner().run(options);
}
