#ifndef EVIZAD_FUZZCHECKS_H
#define EVIZAD_FUZZCHECKS_H

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

// What every fuzz target does with one input, shared with the regression
// test that replays the inputs once found. Each returns an empty text when
// the library handled the input cleanly, otherwise the broken expectation.

// parseEntryHeader over the bytes, the refusal test over them as a prefix
// and a name, and the device's header reader walking a file of the bytes.
QString checkHeaderInput(const QByteArray &bytes);

// The options probe on a closed and on an open device, the end-marker check
// and the entry listing.
QString checkProbeInput(const QByteArray &bytes);

// decodeContent / decodeEncryptedContent against the extraction's route: the
// framer and the payload decoder, each payload fed whole or in pieces;
// the layout of the input is in decodeinput.h.
QString checkDecodeInput(const QByteArray &bytes);

// Where the extraction check writes: a destination a few folders deep below
// a work folder, so that an entry escaping it by several levels is seen.
class ExtractWorkspace
{
public:
    // Creates the folders below `root`, which it owns from now on.
    explicit ExtractWorkspace(const QString &root);
    ~ExtractWorkspace();
    ExtractWorkspace(const ExtractWorkspace &) = delete;
    ExtractWorkspace &operator=(const ExtractWorkspace &) = delete;

    bool isReady() const { return m_ready; }
    QString destination() const { return m_destination; }
    // Paths below the work folder that are neither expected nor inside the destination.
    QStringList strayPaths() const;
    bool sentinelIntact() const;
    // Empties the destination for the next input.
    bool reset();
    // What the destination holds: relative paths, folders with a slash,
    // files with their size; sorted.
    QStringList destinationTree() const;

private:
    const QString m_root;
    QString m_destination;
    QString m_sentinel;
    // The work folder and the folders below it that hold the destination.
    QStringList m_ancestors;
    QSet<QString> m_expected;
    bool m_ready = false;
};

// Which inputs the extraction check also runs on two threads: every one, or
// one in eight, chosen by a hash of the input so that a replay repeats it.
// Threads cost a fuzzer more than the rest of an input.
enum class TwoThreadRuns { Every, Sampled };

// A whole extraction into the workspace's destination, then the same
// archive checked without writing; both again on two threads, which must
// give the same failure and the same files.
QString checkExtractInput(const QByteArray &bytes, ExtractWorkspace &workspace,
                          TwoThreadRuns runs = TwoThreadRuns::Every);

#endif
