#ifndef EVIZAD_TESTBACKUPFILE_H
#define EVIZAD_TESTBACKUPFILE_H

#include "archive/backupfile.h"
#include "extract/directorytarget.h"

#include <atomic>

// The window's archive device with what only tests need: a check that
// writes nothing, the bytes read so far and a stop flag. Header-only, so
// that the test-side writer's library stays free of the reader.
class TestBackupFile : public BackupFile
{
public:
    using BackupFile::BackupFile;

    // Decodes every entry exactly as extractAll does, writing nothing.
    bool verifyAll()
    {
        CheckTarget target;
        return walk(target);
    }

    qint64 totalBytesRead() const { return bytesRead; }

    // Raised, the walk stops and fails.
    void setStopFlag(const std::atomic_bool *flag) { m_stopFlag = flag; }
};

#endif
