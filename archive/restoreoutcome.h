#ifndef EVIZAD_RESTOREOUTCOME_H
#define EVIZAD_RESTOREOUTCOME_H

#include "extract/extractfailure.h"

#include <QString>

// How a run of the extraction ended, as the restore reads it.
struct RestoreOutcome
{
    // None when every entry was written, checked or compared.
    ExtractFailure failure;
    // A stream ended without its end marker: that is why it failed.
    bool cut = false;
    // With `cut`: where the stream stops, as one line.
    QString whereItEnds;
    // The first encrypted content the run decoded is what failed: nothing
    // encrypted decrypted with the password.
    bool wrongPassword = false;
    // A stop signal ended it, or came during it.
    bool interrupted = false;

    bool failed() const { return failure.failed(); }
};

#endif
