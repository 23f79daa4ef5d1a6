// evizad-benchdata [--quick] DIR: makes the benchmark's archives in DIR
// unless they are there already, then prints one line per archive,
// "KEY ENTRIES PATH", and "password 0 PATH" for the password file.

#include "archivecache.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

// Benchmark archives are made with this password; it protects nothing.
const char BenchPassword[] = "bench-password";

void print(const QString &key, int entries, const QString &path)
{
    std::printf("%s %d %s\n", qPrintable(key), entries, qPrintable(path));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const bool quick = arguments.removeAll(QStringLiteral("--quick")) > 0;
    if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: evizad-benchdata [--quick] DIR\n");
        return 2;
    }
    const ArchiveCache cache(QDir(arguments.first()).absolutePath(), QString::fromLatin1(BenchPassword));
    QString path;
    QString error;
    int entries = 0;
    const auto fail = [&] {
        std::fprintf(stderr, "evizad-benchdata: %s\n", qPrintable(error));
        return 1;
    };

    if (!cache.ensurePasswordFile(&path, &error))
        return fail();
    print(QStringLiteral("password"), 0, path);
    for (const ArchiveMode &mode : ArchiveMode::all()) {
        const ContentSet set = mode.set == ArchiveMode::Set::SiteTree ? ContentSet::siteTree(quick)
                               : mode.set == ArchiveMode::Set::Small  ? ContentSet::small(quick)
                                                                      : ContentSet::regular(quick);
        if (!cache.ensure(set, mode, &path, &entries, &error))
            return fail();
        print(mode.key, entries, path);
        // One large entry alone, for the window's timing.
        if (mode.key == QLatin1String("plain") || mode.key == QLatin1String("zlib")) {
            if (!cache.ensure(ContentSet::dumpOnly(quick), mode, &path, &entries, &error))
                return fail();
            print(QStringLiteral("dump-") + mode.key, entries, path);
        }
    }
    for (const int compression : {1, 2}) {
        if (!cache.ensureBombs(compression, quick, &path, &error))
            return fail();
        print(compression == 1 ? QStringLiteral("bombs-zlib") : QStringLiteral("bombs-bzip2"), 3, path);
    }
    if (!cache.ensureGarbage(quick, &path, &error))
        return fail();
    print(QStringLiteral("garbage"), 2, path);
    return 0;
}
