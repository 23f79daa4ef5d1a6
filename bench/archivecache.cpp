/*
 * Makes the benchmark's .wpress archives and hands back their paths, building those not on disk
 * yet. The methods that ensure an archive work out a file name carrying the generator version,
 * then give make() a lambda, which make() runs on a partial path before renaming the result. The
 * builders open that path, write through a WpressWriter and finish with an end marker and a flush.
 * Ordinary archives have two sources: planFiles() with seeded generators, or real files from
 * SiteTree plus generated uploads. Entry counts come from the plan or the tree, not from reading
 * the archive.
 */
#include "archivecache.h"

#include "contentgen.h"
#include "sitetree.h"
#include "wpresswriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bump when generated content changes, so stale archives are not reused.
constexpr int GeneratorVersion = 1;
// What real archives use: plaintext per chunk and per encrypted unit.
constexpr qint64 ChunkPlainSize = 512000;
// Entries larger than this are streamed into the writer.
constexpr qint64 StreamAbove = 4 * 1024 * 1024;
constexpr qint64 MiB = 1024 * 1024;

// There is no default case, so a compiler can warn when a Kind is added without a generator; the
// return after the switch serves values outside the enumeration.
std::unique_ptr<ContentGenerator> generatorFor(const PlannedFile &file)
{
    switch (file.kind) {
    case PlannedFile::Kind::Php:
        return std::make_unique<SourceTextGenerator>(file.seed, SourceTextGenerator::Kind::Php);
    case PlannedFile::Kind::Css:
        return std::make_unique<SourceTextGenerator>(file.seed, SourceTextGenerator::Kind::Css);
    case PlannedFile::Kind::Js:
        return std::make_unique<SourceTextGenerator>(file.seed, SourceTextGenerator::Kind::Js);
    case PlannedFile::Kind::Text:
        return std::make_unique<SourceTextGenerator>(file.seed, SourceTextGenerator::Kind::Text);
    case PlannedFile::Kind::Jpeg:
        return std::make_unique<ImageLikeGenerator>(file.seed, false);
    case PlannedFile::Kind::Png:
        return std::make_unique<ImageLikeGenerator>(file.seed, true);
    case PlannedFile::Kind::Sql:
        return std::make_unique<SqlDumpGenerator>(file.seed);
    case PlannedFile::Kind::Media:
        return std::make_unique<NoiseGenerator>(file.seed);
    }
    return std::make_unique<NoiseGenerator>(file.seed);
}

// Shared by build() and buildSiteTree(), so that a mode means the same in both. The password is
// passed along for unencrypted modes too; options.encrypted tells them apart.
WriterOptions writerOptions(const ArchiveMode &mode, const QString &password)
{
    WriterOptions options;
    options.encrypted = mode.encrypted;
    options.password = password;
    options.compression = mode.compression;
    options.gzip = mode.gzip;
    options.chunkSize = ChunkPlainSize;
    // bzip2 blocks of 900 kB hold a whole chunk, as at its default level.
    options.level = mode.compression == 2 ? 9 : 6;
    return options;
}

} // namespace

ArchiveCache::ArchiveCache(const QString &directory, const QString &password)
    : m_directory(directory), m_password(password)
{
}

// Unlike the archives, this file is written again on each call. Archive names do not carry the
// password, so a new password needs a new GeneratorVersion or an emptied cache folder.
bool ArchiveCache::ensurePasswordFile(QString *path, QString *error) const
{
    *path = m_directory + QStringLiteral("/password.txt");
    if (!QDir().mkpath(m_directory) || !writeFile(*path, m_password.toUtf8() + '\n')) {
        *error = QStringLiteral("cannot write %1").arg(*path);
        return false;
    }
    return true;
}

// An existing file is taken as complete without a look inside, because the builders are given the
// .part path and never the final one. Their QFile is a local, so it is closed by the time the
// rename runs.
template <typename Build>
bool ArchiveCache::make(const QString &path, QString *error, Build build) const
{
    if (QFileInfo::exists(path))
        return true;
    if (!QDir().mkpath(m_directory)) {
        *error = QStringLiteral("cannot create %1").arg(m_directory);
        return false;
    }
    std::fprintf(stderr, "generating %s ...\n", qPrintable(QFileInfo(path).fileName()));
    QElapsedTimer timer;
    timer.start();
    const QString partial = path + QStringLiteral(".part");
    if (!build(partial)) {
        // A failed build leaves no partial file. One left by a killed run is overwritten, as the
        // builders open it with Truncate.
        QFile::remove(partial);
        return false;
    }
    if (!QFile::rename(partial, path)) {
        *error = QStringLiteral("cannot rename %1").arg(partial);
        return false;
    }
    std::fprintf(stderr, "  %.1f MB in %.0f s\n", double(QFileInfo(path).size()) / 1e6,
                 double(timer.elapsed()) / 1000.0);
    return true;
}

// The metadata entry is not counted here; ensure() adds it. For the full set, five copies of 2521
// files and 21 uploads give 5 * 2521 + 21 = 12626, so ensure() reports 12627.
bool ArchiveCache::siteTreeFiles(const ContentSet &set, QString *root, int *count, QString *error) const
{
    if (!SiteTree::ensure(m_directory, root, error))
        return false;
    *count = int(SiteTree::files(*root).size()) * set.siteCopies + set.uploadFiles;
    return true;
}

// The full set in mode zlib becomes full-zlib-g1.wpress, so two sets of the same name would share
// one file whatever they hold. The count is worked out for a cached archive too, which means the
// site tree must be obtainable even when nothing is built.
bool ArchiveCache::ensure(const ContentSet &set, const ArchiveMode &mode, QString *path, int *entries,
                          QString *error) const
{
    *path = QStringLiteral("%1/%2-%3-g%4.wpress").arg(m_directory, set.name, mode.key).arg(GeneratorVersion);
    // The metadata entry comes first in every archive.
    if (set.siteCopies > 0) {
        QString root;
        if (!siteTreeFiles(set, &root, entries, error))
            return false;
        ++*entries;
    } else {
        *entries = int(planFiles(set).size()) + 1;
    }
    return make(*path, error, [&](const QString &partial) {
        return set.siteCopies > 0 ? buildSiteTree(set, mode, partial, error) : build(set, mode, partial, error);
    });
}

// A compression other than 1 is named bzip2 here, so callers pass 1 or 2.
bool ArchiveCache::ensureBombs(int compression, bool quick, QString *path, QString *error) const
{
    *path = QStringLiteral("%1/%2bombs-%3-g%4.wpress")
                .arg(m_directory, quick ? QStringLiteral("quick-") : QString(),
                     compression == 1 ? QStringLiteral("zlib") : QStringLiteral("bzip2"))
                .arg(GeneratorVersion);
    return make(*path, error, [&](const QString &partial) { return buildBombs(compression, quick, partial, error); });
}

bool ArchiveCache::buildBombs(int compression, bool quick, const QString &path, QString *error) const
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    WriterOptions options;
    options.compression = compression;
    // More chunks than the most threads evizad takes (256), each a few kB
    // stored: about 1 MB per archive, several GiB decoded.
    const int chunks = 320;
    // One chunk is compressed once and then repeated. At 4 MiB each, 320 chunks decode to 1280
    // MiB; the quick archive's 1 MiB chunks decode to 320 MiB.
    const QByteArray zeros((quick ? 1 : 4) * MiB, '\0');
    const QByteArray chunk = frameChunk(compressStream(zeros, compression, false, 9));
    if (chunk.size() <= 4) {
        *error = QStringLiteral("cannot compress the bomb chunk");
        return false;
    }
    WpressWriter writer(&out, options);
    bool ok = writer.addMetadata();
    // Two entries, so that a chunk budget per entry would show too.
    for (int entry = 0; ok && entry < 2; ++entry)
        ok = writer.addStored(QStringLiteral("bombs"), QStringLiteral("zeros-%1.sql").arg(entry),
                              chunk.repeated(chunks / 2));
    // QFile buffers its writes, so a full disk may show only at the flush. Without this check
    // make() would rename a truncated archive into place and later runs would reuse it.
    if (!(ok && writer.addEndMarker() && out.flush())) {
        *error = QStringLiteral("writing %1 failed").arg(path);
        return false;
    }
    return true;
}

bool ArchiveCache::ensureGarbage(bool quick, QString *path, QString *error) const
{
    *path = QStringLiteral("%1/%2garbage-g%3.wpress")
                .arg(m_directory, quick ? QStringLiteral("quick-") : QString())
                .arg(GeneratorVersion);
    const qint64 garbageBytes = (quick ? 32 : 256) * MiB;
    return make(*path, error, [&](const QString &partial) { return buildGarbage(garbageBytes, partial, error); });
}

bool ArchiveCache::buildGarbage(qint64 garbageBytes, const QString &path, QString *error) const
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    WpressWriter writer(&out, WriterOptions());
    // One generator serves the whole loop; a new one per pass would start from the same seed and
    // repeat the first block.
    NoiseGenerator noise(0x6a7bULL);
    bool ok = true;
    // Writes whole MiB blocks, so a size that is not a multiple of MiB would be rounded up.
    for (qint64 done = 0; ok && done < garbageBytes; done += MiB)
        ok = writer.addRaw(noise.take(MiB));
    ok = ok && writer.addFile(QStringLiteral("found"), QStringLiteral("after-the-garbage.txt"),
                              QByteArray("the one entry past the damage\n"));
    if (!(ok && writer.addEndMarker() && out.flush())) {
        *error = QStringLiteral("writing %1 failed").arg(path);
        return false;
    }
    return true;
}

bool ArchiveCache::buildSiteTree(const ContentSet &set, const ArchiveMode &mode, const QString &path,
                                 QString *error) const
{
    QString root;
    int count = 0;
    // ensure() has reported the count already; this call is for the root.
    if (!siteTreeFiles(set, &root, &count, error))
        return false;
    const std::vector<SiteTree::File> files = SiteTree::files(root);
    QFile out(path);
    if (files.empty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1 from %2").arg(path, root);
        return false;
    }
    WpressWriter writer(&out, writerOptions(mode, m_password));
    // Headers carry the files' own times, so that restoring them is real work.
    bool ok = writer.addMetadata();
    for (int copy = 1; ok && copy <= set.siteCopies; ++copy) {
        for (const SiteTree::File &file : files) {
            QFile in(root + QLatin1Char('/') + file.relativePath);
            if (!in.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("cannot read %1").arg(in.fileName());
                return false;
            }
            // For copy 1, a/b/c.php gets the prefix wordpress-1/a/b and the name c.php. Without a
            // slash the index is -1, so the prefix stays wordpress-1 and mid(0) is the whole name.
            const int slash = file.relativePath.lastIndexOf(QLatin1Char('/'));
            QString prefix = QStringLiteral("wordpress-%1").arg(copy);
            if (slash >= 0)
                prefix += QLatin1Char('/') + file.relativePath.left(slash);
            ok = writer.addFile(prefix, file.relativePath.mid(slash + 1), in.readAll(), file.mtime);
        }
    }
    Rng rng(0x5173ULL);
    // Sizes run from half the mean to about one and a half times it. The full set's 18 MB over 21
    // uploads gives a mean of 857142 and sizes from 428571 up to 1285712. The mean is cast to 32
    // bits below, so it must stay under 4 GiB.
    const qint64 mean = set.uploadFiles > 0 ? set.uploadBytes / set.uploadFiles : 0;
    for (int i = 0; ok && i < set.uploadFiles; ++i) {
        const qint64 size = mean / 2 + qint64(rng.below(quint32(mean)));
        const bool png = i % 3 == 0;
        ImageLikeGenerator generator(rng.next(), png);
        // The month folder cycles with the index: 0 goes to 01, 11 to 12 and 12 to 01 again.
        ok = writer.addFile(QStringLiteral("uploads/2024/%1").arg(1 + i % 12, 2, 10, QLatin1Char('0')),
                            QStringLiteral("photo-%1.%2").arg(i).arg(png ? QStringLiteral("png") : QStringLiteral("jpg")),
                            generator.take(size), 1700000000 + i * 86400);
    }
    if (!(ok && writer.addEndMarker() && out.flush())) {
        *error = QStringLiteral("writing %1 failed").arg(path);
        return false;
    }
    return true;
}

bool ArchiveCache::build(const ContentSet &set, const ArchiveMode &mode, const QString &path,
                         QString *error) const
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot create %1").arg(path);
        return false;
    }
    WpressWriter writer(&out, writerOptions(mode, m_password));
    bool ok = writer.addMetadata();
    for (const PlannedFile &file : planFiles(set)) {
        // Stops at the first failure, so its message is not replaced by one about a later file.
        if (!ok)
            break;
        std::unique_ptr<ContentGenerator> generator = generatorFor(file);
        // A file of exactly 4 MiB is still generated whole in memory. Larger ones, such as a 1 GiB
        // dump, are read through a device that takes over the generator.
        if (file.size > StreamAbove) {
            GeneratorDevice source(std::move(generator), file.size);
            ok = source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)
                && writer.addFileFrom(file.prefix, file.name, &source, file.size);
        } else {
            ok = writer.addFile(file.prefix, file.name, generator->take(file.size));
        }
        if (!ok)
            *error = QStringLiteral("writing %1/%2 into %3 failed").arg(file.prefix, file.name, path);
    }
    // Skipped after a failed entry, whose more exact message is already in *error.
    if (ok && !(writer.addEndMarker() && out.flush())) {
        *error = QStringLiteral("writing %1 failed").arg(path);
        ok = false;
    }
    return ok;
}
