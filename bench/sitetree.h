#ifndef EVIZAD_BENCH_SITETREE_H
#define EVIZAD_BENCH_SITETREE_H

#include <QString>

#include <vector>

// Debian's `wordpress` package, fetched once into the benchmark cache with
// `apt-get download` and unpacked with `dpkg-deb -x`: real PHP, JavaScript,
// CSS and images that no one here wrote, laid out as a site holds them.
class SiteTree
{
public:
    struct File
    {
        QString relativePath; // below the WordPress root, with '/'
        qint64 size = 0;
        qint64 mtime = 0;
    };

    // Fetches and unpacks the package unless the cache holds it; sets
    // `root` to its WordPress folder.
    static bool ensure(const QString &cacheDirectory, QString *root, QString *error);
    // Regular files below `root` in a fixed order. Symbolic links are left
    // out: Debian points them at other packages, not installed here.
    static std::vector<File> files(const QString &root);
};

#endif
