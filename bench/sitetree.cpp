/*
 * Provides a WordPress tree as benchmark input and lists its files. SiteTree::ensure returns at
 * once when the tree is there; otherwise it downloads the package, unpacks it beside its final
 * place and renames it. SiteTree::files then walks the root that ensure reported and returns
 * paths, sizes and times in sorted order.
 */
#include "sitetree.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QDateTime>
#include <QProcess>

#include <algorithm>
#include <cstdio>

namespace {

// Succeeds only when the program starts, ends by itself within ten minutes and exits with 0. Both
// output channels are merged, so the message can quote the last 2000 bytes of whatever the tool
// said.
bool runTool(const QString &program, const QStringList &arguments, const QString &workingDirectory,
             QString *error)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(10 * 60 * 1000)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3")
                     .arg(program, arguments.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(process.readAll().right(2000)).trimmed());
        return false;
    }
    return true;
}

} // namespace

bool SiteTree::ensure(const QString &cacheDirectory, QString *root, QString *error)
{
    const QString base = cacheDirectory + QStringLiteral("/wordpress");
    const QString tree = base + QStringLiteral("/tree");
    *root = tree + QStringLiteral("/usr/share/wordpress");
    // The folder gets this name only by the rename below, after a complete unpacking, so its
    // presence is enough.
    if (QFileInfo(*root).isDir())
        return true;

    if (!QDir().mkpath(base)) {
        *error = QStringLiteral("cannot create %1").arg(base);
        return false;
    }
    std::fprintf(stderr, "fetching Debian's wordpress package into %s ...\n", qPrintable(base));
    // A package left by an earlier run is used again without a download.
    QStringList packages = QDir(base).entryList({QStringLiteral("wordpress_*.deb")}, QDir::Files);
    if (packages.isEmpty()) {
        if (!runTool(QStringLiteral("apt-get"), {QStringLiteral("download"), QStringLiteral("wordpress")}, base,
                     error))
            return false;
        packages = QDir(base).entryList({QStringLiteral("wordpress_*.deb")}, QDir::Files);
    }
    if (packages.isEmpty()) {
        *error = QStringLiteral("apt-get download wordpress left no package in %1").arg(base);
        return false;
    }
    // Unpacked under a temporary name, so that an interrupted run starts over.
    const QString partial = tree + QStringLiteral(".part");
    QDir(partial).removeRecursively();
    // The package name is relative and resolves against `base`, the working directory, where
    // apt-get also leaves its download. With several packages the last by name is taken.
    if (!runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), packages.last(), partial}, base, error))
        return false;
    if (!QDir().rename(partial, tree)) {
        *error = QStringLiteral("cannot rename %1").arg(partial);
        return false;
    }
    if (!QFileInfo(*root).isDir()) {
        *error = QStringLiteral("the wordpress package holds no %1").arg(*root);
        return false;
    }
    return true;
}

std::vector<SiteTree::File> SiteTree::files(const QString &root)
{
    std::vector<File> files;
    const QDir top(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isFile() follows links, so a link to a regular file would pass without the isSymLink()
        // test.
        if (info.isSymLink() || !info.isFile())
            continue;
        files.push_back({top.relativeFilePath(info.filePath()), info.size(),
                         info.lastModified().toSecsSinceEpoch()});
    }
    // Directory order depends on the file system; comparing paths makes the order the same on each
    // run.
    std::sort(files.begin(), files.end(),
              [](const File &a, const File &b) { return a.relativePath < b.relativePath; });
    return files;
}
