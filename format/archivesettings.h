#ifndef EVIZAD_ARCHIVESETTINGS_H
#define EVIZAD_ARCHIVESETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

// The archive's compression setting.
enum CompressionType : int { CompressionNone = 0, CompressionZlib = 1, CompressionBzip2 = 2 };

// Entries stored plain in every archive, whatever its settings.
extern const QStringList metadataFileNames;

bool isMetadataFile(const QString &name);
bool isMetadataFile(const QByteArray &name);

// How the archive's entries are stored, as its settings entry says.
struct ArchiveSettings
{
    bool encrypted = false;
    int compression = CompressionNone;
    // A settings entry was found and read; false leaves both at their defaults.
    bool found = false;

    // The settings entry is tiny in real archives; past this it is taken as damaged.
    static constexpr qint64 MaxEntrySize = 16 * 1024 * 1024;

    // The content of a settings entry. Anything that is not a JSON object
    // gives the defaults, with `found` false.
    static ArchiveSettings fromJson(const QByteArray &json);
    // Walks the headers from byte 0 to the first settings entry, skipping
    // other content by seeking, and reads it. The device is left where it
    // was found, opened or closed as it was.
    static ArchiveSettings probe(QIODevice &device);
};

#endif
