#ifndef EVIZAD_CLITEXTS_H
#define EVIZAD_CLITEXTS_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QString>

// The sentences evizad shares with the window, word for word, so that a
// user who knows one knows the other; evizad's own lines follow them.
namespace CliTexts {

QString unableToOpen(const QByteArray &path);
QString unableToCreate(const QByteArray &path);
QString corrupted();
QString failed(CliOptions::Mode mode = CliOptions::Mode::Extract);
// The system's reason, as a line of its own after the window's words.
QString systemReason(int error);
QString salvageHint();

} // namespace CliTexts

#endif
