#include "archive/backupfile.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The metadata entry is tiny in real archives; past this it is taken as damaged.
constexpr qint64 MaxMetadataSize = 16 * 1024 * 1024;

// Puts a device back where a probe found it, on every way out.
struct DeviceStateGuard
{
    QIODevice *device;
    qint64 position;
    bool closeOnExit;

    ~DeviceStateGuard()
    {
        if (!device)
            return;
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
    return defaultValue;
}

int compressionType(const QJsonObject &settings)
{
    const QJsonValue compression = settings.value(QLatin1String("Compression"));
    if (!compression.isObject())
        return CompressionNone;
    const QJsonObject object = compression.toObject();
    if (!object.contains(QLatin1String("Enabled"))
        || !jsonFlag(object.value(QLatin1String("Enabled")), false)
        || !object.contains(QLatin1String("Type")))
        return CompressionNone;
    const QString type = object.value(QLatin1String("Type")).toString().toLower();
    if (type == QLatin1String("zlib") || type == QLatin1String("gzip"))
        return CompressionZlib;
    if (type == QLatin1String("bzip2"))
        return CompressionBzip2;
    return CompressionNone;
}

} // namespace

void BackupFile::probeOptions()
{
    encrypted = false;
    compression = CompressionNone;

    const bool wasOpen = isOpen();
    if (!wasOpen && !open(QIODevice::ReadOnly))
        return;
    const DeviceStateGuard guard{this, pos(), !wasOpen};

    if (!seek(0) || atEnd())
        return;
    for (;;) {
        EntryHeader header;
        if (!readHeader(header) || header.isEnd)
            return;
        // Unlike the extraction, the probe strips Unicode white space too.
        if (!isMetadataFile(header.name.trimmed())) {
            // Content that runs past the end would leave the walk at the end
            // anyway; stopping here spares a seek the file system may refuse.
            if (header.size >= size() - pos() || !seek(pos() + header.size) || atEnd())
                return;
            continue;
        }
        if (header.size > MaxMetadataSize)
            return;
        const QByteArray content = read(header.size);
        if (content.size() < header.size)
            return;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return;
        const QJsonObject settings = document.object();
        if (settings.contains(QLatin1String("Encrypted")))
            encrypted = jsonFlag(settings.value(QLatin1String("Encrypted")), false);
        compression = compressionType(settings);
        return;
    }
}
