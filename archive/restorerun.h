#ifndef EVIZAD_RESTORERUN_H
#define EVIZAD_RESTORERUN_H

#include "archive/restoreoutcome.h"
#include "extract/extraction.h"

#include <QByteArray>

class OutputTarget;
class QIODevice;
class RestoreArchive;
struct ArchiveSettings;

// Runs the extraction of `archive`, read from `device` as `settings` say,
// into `target`, and reads its end: for a stream, whether it was cut (read
// to its end now, unless the run was stopped); whether the password is wrong.
RestoreOutcome runRestore(RestoreArchive &archive, QIODevice &device, const ArchiveSettings &settings,
                          const QByteArray &password, const Extraction::Options &options, OutputTarget &target);

#endif
