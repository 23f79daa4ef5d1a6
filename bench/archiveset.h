#ifndef EVIZAD_BENCH_ARCHIVESET_H
#define EVIZAD_BENCH_ARCHIVESET_H

#include <QList>
#include <QString>

#include <vector>

// What one benchmark archive holds, before any encoding.
struct ContentSet
{
    QString name;
    int treeFiles = 0;      // small text and image-like files of a site
    qint64 treeBytes = 0;   // their total size, roughly
    qint64 sqlBytes = 0;    // one SQL dump, database.sql
    int mediaFiles = 0;     // incompressible media files
    qint64 mediaBytes = 0;  // size of each
    // Real files instead of generated ones: copies of Debian's WordPress
    // tree (see SiteTree), then generated uploads.
    int siteCopies = 0;
    int uploadFiles = 0;
    qint64 uploadBytes = 0; // all uploads together, roughly

    // The regular set, the smaller one for bzip2, the single dump entry and
    // the real site tree.
    static ContentSet regular(bool quick);
    static ContentSet small(bool quick);
    static ContentSet dumpOnly(bool quick);
    static ContentSet siteTree(bool quick);
};

// How an archive stores its entries.
struct ArchiveMode
{
    QString key;         // names the archive in the cache and in bench/run.sh
    bool encrypted = false;
    int compression = 0; // 0 none, 1 zlib or gzip, 2 bzip2
    bool gzip = false;
    enum class Set { Regular, Small, SiteTree };
    Set set = Set::Regular;

    static QList<ArchiveMode> all();
};

// One file of the archive, described well enough to generate it again.
struct PlannedFile
{
    enum class Kind { Php, Css, Js, Text, Jpeg, Png, Sql, Media };
    QString prefix;
    QString name;
    qint64 size = 0;
    Kind kind = Kind::Text;
    quint64 seed = 0;
};

// The files of a set, in archive order; the same every time.
std::vector<PlannedFile> planFiles(const ContentSet &set);

#endif
