/*
 * Defines what the benchmark archives hold and how they are encoded. ContentSet gives totals,
 * ArchiveMode pairs an encoding with a kind of set, and planFiles() turns the totals into a list
 * of paths, sizes, kinds and seeds. The plan comes from one seeded random sequence, so the order
 * of the draws is part of the result: adding, dropping or moving one changes what follows it, and
 * GeneratorVersion in the archive cache must then be raised.
 */
#include "archiveset.h"

#include "contentgen.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 MB = 1000 * 1000;

// The draws in planFiles() spell out the lengths of these arrays: 10 plugins, 8 folders and 3
// themes. Change both together, or an index runs past the end or an entry is never picked.
const char *const Plugins[] = {"contact-forms", "seo-tools", "shop", "page-builder", "cache",
                               "security", "backup-helper", "gallery", "analytics", "redirects"};
const char *const PluginDirs[] = {"", "includes", "includes/admin", "assets/js", "assets/css",
                                  "languages", "templates", "vendor/lib/src"};
const char *const Themes[] = {"storefront", "twentytwentyfour", "agency-child"};

// A size between low and high, spread evenly on a log scale, as file sizes are.
qint64 logUniform(Rng &rng, qint64 low, qint64 high)
{
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them to 0 up to but not
    // including 1. Halfway between 800 and 80000 is then 8000, not 40400. low must be above zero
    // for the logarithm.
    const double u = double(rng.next() >> 11) / double(1ULL << 53);
    return qint64(std::exp(std::log(double(low)) + u * (std::log(double(high)) - std::log(double(low)))));
}

QString latin(const char *text)
{
    return QString::fromLatin1(text);
}

} // namespace

// Values follow the member order of ContentSet. The full set is 200 MB of tree, a 1 GiB dump and
// four media files of 50 MB, about 1.47 GB; the quick one comes to about 104 MB.
ContentSet ContentSet::regular(bool quick)
{
    if (quick)
        return {QStringLiteral("quick"), 300, 20 * MB, 64 * MiB, 1, 16 * MiB};
    return {QStringLiteral("full"), 3000, 200 * MB, 1024 * MiB, 4, 50 * MB};
}

ContentSet ContentSet::small(bool quick)
{
    if (quick)
        return {QStringLiteral("quick-small"), 100, 6 * MB, 24 * MiB, 1, 8 * MiB};
    return {QStringLiteral("small"), 750, 50 * MB, 128 * MiB, 1, 25 * MB};
}

// With no tree and no media, planFiles() returns the dump alone.
ContentSet ContentSet::dumpOnly(bool quick)
{
    if (quick)
        return {QStringLiteral("quick-dump"), 0, 0, 64 * MiB, 0, 0};
    return {QStringLiteral("dump"), 0, 0, 1024 * MiB, 0, 0};
}

ContentSet ContentSet::siteTree(bool quick)
{
    // Five copies of the tree's 2521 files and 21 uploads: about 12,600
    // files and 280 MB, what a site with a few installs and media holds.
    if (quick)
        return {QStringLiteral("quick-debian"), 0, 0, 0, 0, 0, 1, 5, 4 * MB};
    return {QStringLiteral("debian"), 0, 0, 0, 0, 0, 5, 21, 18 * MB};
}

QList<ArchiveMode> ArchiveMode::all()
{
    using S = ArchiveMode::Set;
    // The key becomes part of the cached file's name, so it must be unique among modes that share
    // a set. gzip is compression 1 with the gzip flag set.
    return {
        {QStringLiteral("site-plain"), false, 0, false, S::SiteTree},
        {QStringLiteral("site-zlib"), false, 1, false, S::SiteTree},
        {QStringLiteral("plain"), false, 0, false, S::Regular},
        {QStringLiteral("zlib"), false, 1, false, S::Regular},
        {QStringLiteral("gzip"), false, 1, true, S::Regular},
        {QStringLiteral("bzip2"), false, 2, false, S::Small},
        {QStringLiteral("enc-zlib"), true, 1, false, S::Regular},
        {QStringLiteral("enc"), true, 0, false, S::Regular},
    };
}

std::vector<PlannedFile> planFiles(const ContentSet &set)
{
    std::vector<PlannedFile> files;
    // The file count is part of the seed, so sets with different counts get different sequences,
    // not a longer and a shorter run of one.
    Rng rng(0xb4c6ULL + quint64(set.treeFiles));

    // Site tree: about half source text, the rest uploads. Sizes are drawn
    // first and scaled to the set's total afterwards.
    for (int i = 0; i < set.treeFiles; ++i) {
        PlannedFile file;
        file.seed = rng.next();
        const quint32 pick = rng.below(100);
        if (pick < 55) {
            // PHP fills three of the six places, so half the source files are PHP and a sixth each
            // are CSS, JavaScript and text.
            static constexpr PlannedFile::Kind Kinds[] = {PlannedFile::Kind::Php, PlannedFile::Kind::Php,
                                                          PlannedFile::Kind::Php, PlannedFile::Kind::Css,
                                                          PlannedFile::Kind::Js, PlannedFile::Kind::Text};
            file.kind = Kinds[rng.below(6)];
            static constexpr const char *Extensions[] = {"php", "css", "js", "txt"};
            const char *extension = Extensions[file.kind == PlannedFile::Kind::Php   ? 0
                                               : file.kind == PlannedFile::Kind::Css ? 1
                                               : file.kind == PlannedFile::Kind::Js  ? 2
                                                                                     : 3];
            if (rng.below(4) == 0) {
                file.prefix = QStringLiteral("themes/%1").arg(latin(Themes[rng.below(3)]));
            } else {
                const QString dir = latin(PluginDirs[rng.below(8)]);
                file.prefix = QStringLiteral("plugins/%1").arg(latin(Plugins[rng.below(10)]));
                // The first folder is empty and puts the file in the plugin's own folder, without
                // a trailing slash.
                if (!dir.isEmpty())
                    file.prefix += QLatin1Char('/') + dir;
            }
            // The index keeps names unique even where two files draw the same folder.
            file.name = QStringLiteral("file-%1.%2").arg(i).arg(latin(extension));
            file.size = logUniform(rng, 800, 80000);
        } else {
            file.kind = rng.below(3) == 0 ? PlannedFile::Kind::Png : PlannedFile::Kind::Jpeg;
            file.prefix = QStringLiteral("uploads/%1/%2")
                              .arg(2017 + rng.below(8))
                              .arg(1 + rng.below(12), 2, 10, QLatin1Char('0'));
            const int width = 150 + int(rng.below(1900));
            file.name = QStringLiteral("image-%1-%2x%3.%4")
                            .arg(i)
                            .arg(width)
                            .arg(width * 2 / 3)
                            .arg(file.kind == PlannedFile::Kind::Png ? QStringLiteral("png")
                                                                     : QStringLiteral("jpg"));
            file.size = logUniform(rng, 6000, 700000);
        }
        files.push_back(file);
    }
    qint64 drawn = 0;
    for (const PlannedFile &file : files)
        drawn += file.size;
    // An empty tree draws nothing, and dividing by that total must be avoided.
    if (drawn > 0) {
        // If 400 MB were drawn for a 200 MB tree, the scale would be 0.5 and a 9000-byte file
        // would become 4500. Rounding down leaves the sum slightly short, and the floor of 1 keeps
        // files from becoming empty.
        const double scale = double(set.treeBytes) / double(drawn);
        for (PlannedFile &file : files)
            file.size = std::max<qint64>(1, qint64(double(file.size) * scale));
    }

    if (set.sqlBytes > 0)
        files.push_back({QStringLiteral("."), QStringLiteral("database.sql"), set.sqlBytes,
                         PlannedFile::Kind::Sql, 0x5a1ULL});
    // The zero before the month is fixed text, so two-digit months hold for up to nine files.
    // Adding the index to the seed gives each file its own.
    for (int i = 0; i < set.mediaFiles; ++i)
        files.push_back({QStringLiteral("uploads/2024/0%1").arg(1 + i), QStringLiteral("video-%1.mp4").arg(i),
                         set.mediaBytes, PlannedFile::Kind::Media, 0xed1aULL + quint64(i)});
    return files;
}
