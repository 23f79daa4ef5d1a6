#ifndef EVIZAD_SALVAGEREPORT_H
#define EVIZAD_SALVAGEREPORT_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// What a salvage pass met: every entry in archive order with what became of
// it, and every stretch of the archive that could not be read as it should.
struct SalvageReport
{
    enum class Status {
        Ok,      // extracted whole: every stored byte read and decoded, a valid header or the end after it
        Damaged, // extracted in part, or its bytes could not be verified
        Lost,    // nothing of it could be extracted
        Refused  // it would leave the destination, or clash with an earlier entry
    };

    struct Entry
    {
        // False when the header is too damaged to name the entry.
        bool named = false;
        // Below the destination, "prefix/name", and as stored (not UTF-8
        // perhaps): what a terminal must be shown escaped.
        QString path;
        QByteArray rawPath;
        Status status = Status::Ok;
        qint64 offset = -1; // the header's
        qint64 size = -1;   // stored size; -1 when unknown
        QString message;
        // Ok, and a checksum covered every byte (compressed streams):
        // content stored plain or only encrypted cannot be checked.
        bool verified = false;
    };

    struct Damage
    {
        qint64 offset = -1;
        qint64 length = 0;
        QString message;
    };

    // Nothing was damaged and the end marker was found.
    bool complete = false;
    bool endMarkerFound = false;
    QList<Entry> entries;
    QList<Damage> damage;
    // Bytes written for entries whole or damaged.
    qint64 bytesRecovered = 0;

    // When set, each entry goes to it once final (the last one stays open
    // to what follows it), and `entries` keeps only those not whole: a
    // million entries need not stay in memory for the summary's lines.
    std::function<void(const Entry &)> onEntry;
    void add(const Entry &entry);
    // The entry added last while it may still change, else null.
    Entry *last();
    // Hands on the entry held back, once no more come.
    void finish();
    // Every entry, those handed on included.
    int size() const;

    int count(Status status) const;
    // Whole entries no checksum covered.
    int unverified() const;
    // Some entry was extracted, whole or in part.
    bool recoveredAnything() const { return count(Status::Ok) + count(Status::Damaged) > 0; }

    static QString statusName(Status status);

private:
    std::optional<Entry> m_held;
    int m_passedWhole = 0; // whole entries handed on and not kept
    int m_passedUnverified = 0;
};

#endif
