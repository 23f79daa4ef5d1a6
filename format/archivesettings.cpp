/*
 * Finds an archive's settings entry and turns its JSON into the encryption flag and compression
 * type by which other entries are decoded. Both searches, the plain walk and the one that goes on
 * past damage, hand what they read to fromEntry, which turns away oversized or short content and
 * passes the rest to fromJson. The resulting state tells a missing entry from one that is there
 * but cannot be followed, so it has to be looked at before the other fields are used.
 */
#include "format/archivesettings.h"

#include "format/entryheader.h"
#include "format/archivesurvey.h"
#include "format/deviceread.h"
#include "format/headerscan.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

const QStringList metadataFileNames = {QStringLiteral("package.json"),
                                       QStringLiteral("multisite.json")};

bool isMetadataFile(const QString &name)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "a/package.json" has
    // its slash at 1 and is compared from 2 on.
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return metadataFileNames.contains(name.mid(slash + 1));
}

bool isMetadataFile(const QByteArray &name)
{
    // Compares with its own copy of the names: one added to metadataFileNames must be added here
    // too, or the two overloads disagree.
    const QByteArray leaf = name.mid(name.lastIndexOf('/') + 1);
    return leaf == "package.json" || leaf == "multisite.json";
}

namespace {

// Puts a device back where the probe found it, on every way out.
struct DeviceStateGuard
{
    QIODevice *device;
    qint64 position;
    bool closeOnExit;

    ~DeviceStateGuard()
    {
        if (!device)
            return;
        // The seek comes before the close, as a closed device cannot be positioned.
        device->seek(position);
        if (closeOnExit)
            device->close();
    }
};

// Archives write flags as booleans or as strings such as "true" and "1".
bool jsonFlag(const QJsonValue &value, bool defaultValue)
{
    if (value.isBool())
        return value.toBool();
    if (value.isString()) {
        const QString text = value.toString().toLower();
        return text == QLatin1String("true") || text == QLatin1String("1");
    }
    // Neither a boolean nor a string, such as the number 1 or null. An unknown string is false
    // above and does not reach this default.
    return defaultValue;
}

// The compression the settings name; `known` false when they turn it on
// without naming a type this program decodes.
CompressionType compressionType(const QJsonObject &settings, bool &known, QString &typeName)
{
    known = true;
    const QJsonValue compression = settings.value(QLatin1String("Compression"));
    if (!compression.isObject())
        return CompressionNone;
    const QJsonObject object = compression.toObject();
    if (!object.contains(QLatin1String("Enabled")) || !jsonFlag(object.value(QLatin1String("Enabled")), false))
        return CompressionNone;
    // Compression is on from here, so `known` stays false until a type matches. The
    // CompressionNone returned meanwhile does not mean plain content: fromJson turns it into
    // UnknownCompression.
    known = false;
    if (!object.contains(QLatin1String("Type")))
        return CompressionNone;
    const QJsonValue typeValue = object.value(QLatin1String("Type"));
    typeName = typeValue.toString();
    const QString type = typeName.toLower();
    if (type == QLatin1String("zlib") || type == QLatin1String("gzip")) {
        known = true;
        return CompressionZlib;
    }
    if (type == QLatin1String("bzip2")) {
        known = true;
        return CompressionBzip2;
    }
    return CompressionNone;
}

ArchiveSettings unreadable(qint64 offset, const QString &problem)
{
    ArchiveSettings settings;
    settings.state = ArchiveSettings::State::Unreadable;
    settings.offset = offset;
    settings.problem = problem;
    return settings;
}

} // namespace

ArchiveSettings ArchiveSettings::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // The offset is not known here; fromEntry sets it afterwards, and problemText leaves a
    // negative one out.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return unreadable(-1, QStringLiteral("is not a JSON object"));
    ArchiveSettings settings;
    const QJsonObject object = document.object();
    settings.state = State::Read;
    if (object.contains(QLatin1String("Encrypted")))
        settings.encrypted = jsonFlag(object.value(QLatin1String("Encrypted")), false);
    bool known = true;
    QString typeName;
    settings.compression = compressionType(object, known, typeName);
    if (!known) {
        settings.state = State::UnknownCompression;
        settings.problem = typeName.isEmpty()
            ? QStringLiteral("turns compression on without naming a type this program knows")
            : QStringLiteral("names a compression this program does not know: %1").arg(typeName);
    }
    return settings;
}

QString ArchiveSettings::problemText() const
{
    if (!unusable())
        return QString();
    // The problem is filled in last, so a percent sign in an archive's own type name is not taken
    // for a placeholder.
    return offset >= 0 ? QStringLiteral("The settings entry at offset %1 %2").arg(offset).arg(problem)
                       : QStringLiteral("The settings entry %1").arg(problem);
}

bool isProbedSettingsEntry(const EntryHeader &header)
{
    return isMetadataFile(entryText(header.name).trimmed());
}

ArchiveSettings ArchiveSettings::probe(QIODevice &device)
{
    const bool wasOpen = device.isOpen();
    if (!wasOpen && !device.open(QIODevice::ReadOnly))
        return {};
    // Made only after the open succeeded: the position is valid by then, and a failed open leaves
    // nothing to undo.
    const DeviceStateGuard guard{&device, device.pos(), !wasOpen};

    if (!device.seek(0))
        return {};
    // settings() returns a reference into this temporary survey; returning by value copies it
    // before the survey is gone.
    return ArchiveSurvey(device).settings();
}

ArchiveSettings ArchiveSettings::probePastDamage(QIODevice &device)
{
    // An unusable entry is an answer too: only Absent leads to the longer search.
    const ArchiveSettings first = probe(device);
    if (first.found() || first.unusable())
        return first;
    const bool wasOpen = device.isOpen();
    if (!wasOpen && !device.open(QIODevice::ReadOnly))
        return {};
    const DeviceStateGuard guard{&device, device.pos(), !wasOpen};
    const qint64 size = device.size();
    constexpr qint64 Window = 1024 * 1024;
    QByteArray window;
    qint64 at = 0;
    while (at + HeaderSize <= size) {
        if (!device.seek(at))
            return {};
        const QByteArray block = readFully(device, HeaderSize);
        if (block.size() != HeaderSize)
            return {};
        EntryHeader header;
        if (isZeroBlock(block.constData(), HeaderSize)) {
            // An end marker with another archive's settings right after it;
            // a header zeroed by damage looks the same, followed by one
            // more entry of this archive.
            const QByteArray next = readFully(device, HeaderSize);
            // Without a whole block after the zeros the archive ends here. Otherwise the zero
            // block falls through to the search below, as damage does.
            if (next.size() < HeaderSize
                || (parseEntryHeader(next.constData(), header) && !header.isEnd && isProbedSettingsEntry(header)))
                return {};
        } else if (parseEntryHeader(block.constData(), header) && !header.isEnd
            && header.size <= size - at - HeaderSize) {
            // A package.json under any other prefix is passed over like ordinary content.
            if (isProbedSettingsEntry(header) && (header.prefix.isEmpty() || header.prefix == ".")
                && header.size <= MaxEntrySize) {
                const QByteArray content = readFully(device, header.size);
                const ArchiveSettings settings = fromEntry(at, header.size, &content);
                if (settings.found())
                    return settings;
            }
            // The next header follows the content without padding: a header at 0 with 100 bytes of
            // content puts it at HeaderSize + 100.
            at += HeaderSize + header.size;
            continue;
        }
        // Damage: on from the next header that may be one.
        qint64 from = at + 1;
        // Negative while the search runs; still negative after it, no further header was found.
        at = -1;
        while (from + HeaderSize <= size && at < 0) {
            if (!device.seek(from))
                return {};
            window = readFully(device, std::min(Window, size - from));
            if (window.size() < HeaderSize)
                return {};
            const qint64 found =
                findPlausibleHeader(window.constData(), window.size(), size - from - window.size());
            // When nothing is found, the next window overlaps this one by HeaderSize - 1 bytes, so
            // a header lying across the seam is whole in the next. The step is at least 1, because
            // shorter windows have returned above.
            if (found >= 0)
                at = from + found;
            else
                from += window.size() - HeaderSize + 1;
        }
        if (at < 0)
            return {};
    }
    return {};
}

ArchiveSettings ArchiveSettings::fromEntry(qint64 offset, qint64 size, const QByteArray *content)
{
    if (!content)
        return unreadable(offset, QStringLiteral("is larger than %1 MiB").arg(MaxEntrySize / (1024 * 1024)));
    // Tested before parsing, so that a cut entry is reported as cut and not as bad JSON.
    if (content->size() < size)
        return unreadable(offset, QStringLiteral("is cut short"));
    ArchiveSettings settings = fromJson(*content);
    settings.offset = offset;
    return settings;
}
