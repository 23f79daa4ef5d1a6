#ifndef EVIZAD_BENCH_FLOORS_H
#define EVIZAD_BENCH_FLOORS_H

#include "archiveset.h"

#include <QString>

#include <memory>
#include <vector>

// The floors of an extraction: the same work done with nothing around it.
// Each is measured on its own, with the page cache warm, in this process.

struct ScannedEntry
{
    QString prefix;
    QString name;
    qint64 storedSize = 0;
    qint64 decodedSize = 0;
};

struct ArchiveLayout
{
    std::vector<ScannedEntry> entries;
    qint64 archiveBytes = 0;
    qint64 decodedBytes = 0;
};

// Monotonic wall clock, in seconds.
double nowSeconds();
// CPU time of the calling thread, in seconds.
double threadCpuSeconds();

// One measurement of a floor; `wall` is negative when it failed.
struct FloorTime
{
    double wall = -1;
    double cpu = 0;
    bool failed() const { return wall < 0; }
};

// Reads the whole archive in 1 MiB blocks and throws the bytes away.
class ReadFloor
{
public:
    // On failure `error` is set.
    static FloorTime run(const QString &archivePath, QString *error);
};

// Walks the archive with its own framing code and decodes every chunk or
// unit with zlib, libbzip2 or OpenSSL into one reused buffer. Only the
// library calls are timed; reading the stored bytes is the read floor's.
class DecodeFloor
{
public:
    DecodeFloor(const ArchiveMode &mode, const QString &password);
    ~DecodeFloor();
    DecodeFloor(const DecodeFloor &) = delete;
    DecodeFloor &operator=(const DecodeFloor &) = delete;

    // Fills `layout` with every entry and its decoded size.
    FloorTime run(const QString &archivePath, ArchiveLayout *layout, QString *error);

private:
    class Decoder;
    std::unique_ptr<Decoder> m_decoder;
    const ArchiveMode m_mode;
};

// Creates the same folders and files as the extraction and writes the same
// number of bytes into each, in 1 MiB blocks.
class WriteFloor
{
public:
    // `directory` must not exist; it is created and left for the caller to remove.
    static FloorTime run(const QString &directory, const ArchiveLayout &layout, QString *error);
};

#endif
