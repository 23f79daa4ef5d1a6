#include "archivecache.h"

#include "contentgen.h"
#include "wpresswriter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <memory>

namespace {

// Bump when generated content changes, so stale archives are not reused.
constexpr int GeneratorVersion = 1;
// What real archives use: plaintext per chunk and per encrypted unit.
constexpr qint64 ChunkPlainSize = 512000;
// Entries larger than this are streamed into the writer.
constexpr qint64 StreamAbove = 4 * 1024 * 1024;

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

} // namespace

ArchiveCache::ArchiveCache(const QString &directory, const QString &password)
    : m_directory(directory), m_password(password)
{
}

QString ArchiveCache::passwordFile() const
{
    return m_directory + QStringLiteral("/password.txt");
}

QString ArchiveCache::pathFor(const ContentSet &set, const ArchiveMode &mode) const
{
    return QStringLiteral("%1/%2-%3-g%4.wpress").arg(m_directory, set.name, mode.key).arg(GeneratorVersion);
}

bool ArchiveCache::ensurePasswordFile(QString *error) const
{
    if (!QDir().mkpath(m_directory)) {
        *error = QStringLiteral("cannot create %1").arg(m_directory);
        return false;
    }
    QFile file(passwordFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(m_password.toUtf8() + '\n') != m_password.toUtf8().size() + 1) {
        *error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    return true;
}

bool ArchiveCache::ensure(const ContentSet &set, const ArchiveMode &mode, QString *path, QString *error) const
{
    *path = pathFor(set, mode);
    if (QFileInfo::exists(*path))
        return true;
    if (!QDir().mkpath(m_directory)) {
        *error = QStringLiteral("cannot create %1").arg(m_directory);
        return false;
    }
    std::fprintf(stderr, "generating %s ...\n", qPrintable(QFileInfo(*path).fileName()));
    QElapsedTimer timer;
    timer.start();
    const QString partial = *path + QStringLiteral(".part");
    if (!build(set, mode, partial, error)) {
        QFile::remove(partial);
        return false;
    }
    if (!QFile::rename(partial, *path)) {
        *error = QStringLiteral("cannot rename %1").arg(partial);
        return false;
    }
    std::fprintf(stderr, "  %.1f MB in %.0f s\n", double(QFileInfo(*path).size()) / 1e6,
                 double(timer.elapsed()) / 1000.0);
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
    WriterOptions options;
    options.encrypted = mode.encrypted;
    options.password = m_password;
    options.compression = mode.compression;
    options.gzip = mode.gzip;
    options.chunkSize = ChunkPlainSize;
    // bzip2 blocks of 900 kB hold a whole chunk, as at its default level.
    options.level = mode.compression == 2 ? 9 : 6;

    WpressWriter writer(&out, options);
    bool ok = writer.addMetadata();
    for (const PlannedFile &file : planFiles(set)) {
        if (!ok)
            break;
        std::unique_ptr<ContentGenerator> generator = generatorFor(file);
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
    if (ok && !(writer.addEndMarker() && out.flush())) {
        *error = QStringLiteral("writing %1 failed").arg(path);
        ok = false;
    }
    return ok;
}
