#ifndef EVIZAD_ARCHIVESETTINGS_H
#define EVIZAD_ARCHIVESETTINGS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

// The archive's compression setting. The whole-buffer decoding takes any
// number as a type and fails on one it does not know, so values past these
// may be held too.
enum CompressionType : int { CompressionNone = 0, CompressionZlib = 1, CompressionBzip2 = 2 };

// Entries stored plain in every archive, whatever its settings.
extern const QStringList metadataFileNames;

bool isMetadataFile(const QString &name);
bool isMetadataFile(const QByteArray &name);

struct EntryHeader;
// Whether the walk that looks for the settings takes this entry for them:
// unlike the extraction, it strips Unicode white space from the name too.
bool isProbedSettingsEntry(const EntryHeader &header);

// How the archive's entries are stored, as its settings entry says.
struct ArchiveSettings
{
    // What became of the settings entry. Only Read can be followed: an
    // entry that is there but does not read, or names a compression this
    // program does not know, leaves the content's storage unknown, and
    // taking it as plain would write ciphertext or raw chunks as files.
    enum class State { Absent, Read, Unreadable, UnknownCompression };

    bool encrypted = false;
    CompressionType compression = CompressionNone;
    State state = State::Absent;
    // The settings entry's header; -1 when there is none.
    qint64 offset = -1;
    // With Unreadable or UnknownCompression: why, as the end of a sentence
    // that names the entry ("is cut short").
    QString problem;

    bool found() const { return state == State::Read; }
    // Present but of no use: the storage must not be guessed as plain.
    bool unusable() const { return state == State::Unreadable || state == State::UnknownCompression; }
    // One line for a user; empty unless unusable().
    QString problemText() const;

    // The settings entry is tiny in real archives; past this it is taken as damaged.
    static constexpr qint64 MaxEntrySize = 16 * 1024 * 1024;

    // The content of a settings entry. Anything that is not a JSON object
    // gives the defaults, Unreadable; `encrypted` and `compression` keep the
    // values their keys give whatever the state.
    static ArchiveSettings fromJson(const QByteArray &json);
    // The settings entry whose header is at `offset`, of `size` stored
    // bytes, from the `content` that could be read of it: fewer bytes than
    // `size` when the archive ends first, null when `size` is past
    // MaxEntrySize and nothing was read.
    static ArchiveSettings fromEntry(qint64 offset, qint64 size, const QByteArray *content);
    // Walks the headers from byte 0 to the first settings entry, skipping
    // other content by seeking, and reads it. The device is left where it
    // was found, opened or closed as it was.
    static ArchiveSettings probe(QIODevice &device);
    // For salvage: as probe(), but past a header that does not read the
    // walk goes on from the next plausible one, up to an end marker with
    // another archive's settings entry after it, so that a settings entry that
    // stands beyond damage governs the entries before it too. Only
    // settings that read are taken there.
    static ArchiveSettings probePastDamage(QIODevice &device);
};

#endif
