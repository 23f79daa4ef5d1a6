#ifndef EVIZAD_BENCH_ARCHIVECACHE_H
#define EVIZAD_BENCH_ARCHIVECACHE_H

#include "archiveset.h"

#include <QString>

// Benchmark archives, made once with the test-side writer and kept in a
// cache folder between runs. A file appears under its final name only when
// complete, so an interrupted generation is redone next time.
class ArchiveCache
{
public:
    ArchiveCache(const QString &directory, const QString &password);

    // Holds the password on its first line, for evizad --password-file.
    bool ensurePasswordFile(QString *path, QString *error) const;
    // Makes the archive unless it is already there; `entries` counts its headers.
    bool ensure(const ContentSet &set, const ArchiveMode &mode, QString *path, int *entries, QString *error) const;
    // Decompression bombs of one compression (1 zlib, 2 bzip2): a few
    // hundred small chunks, each inflating to megabytes of zeros, so that
    // every decoding thread can hold one at once.
    bool ensureBombs(int compression, bool quick, QString *path, QString *error) const;
    // Random bytes followed by one plain entry and the end marker: what
    // --salvage must scan through to find the next header.
    bool ensureGarbage(bool quick, QString *path, QString *error) const;

private:
    // Writes `path` through a partial file renamed when complete.
    template <typename Build>
    bool make(const QString &path, QString *error, Build build) const;
    bool build(const ContentSet &set, const ArchiveMode &mode, const QString &path, QString *error) const;
    bool buildSiteTree(const ContentSet &set, const ArchiveMode &mode, const QString &path,
                       QString *error) const;
    bool buildBombs(int compression, bool quick, const QString &path, QString *error) const;
    bool buildGarbage(qint64 garbageBytes, const QString &path, QString *error) const;
    bool siteTreeFiles(const ContentSet &set, QString *root, int *count, QString *error) const;

    const QString m_directory;
    const QString m_password;
};

#endif
