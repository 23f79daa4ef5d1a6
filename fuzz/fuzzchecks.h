#ifndef EVIZAD_FUZZCHECKS_H
#define EVIZAD_FUZZCHECKS_H

#include <QByteArray>
#include <QSet>
#include <QString>

// What every fuzz target does with one input, shared with the regression
// test that replays the inputs once found. Each returns an empty text when
// the library handled the input cleanly, otherwise the broken expectation.

// parseEntryHeader over the bytes, the refusal test over them as a prefix
// and a name, and the device's header reader walking a file of the bytes.
QString checkHeaderInput(const QByteArray &bytes);

// The options probe on a closed and on an open device, the end-marker check
// and the entry listing.
QString checkProbeInput(const QByteArray &bytes);

// decodeContent / decodeEncryptedContent against the streaming decoder fed
// in pieces; the layout of the input is in decodeinput.h.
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

private:
    const QString m_root;
    QString m_destination;
    QString m_sentinel;
    QSet<QString> m_expected;
    bool m_ready = false;
};

// A whole extraction into the workspace's destination, then the same
// archive verified without writing, decoding on two threads.
QString checkExtractInput(const QByteArray &bytes, ExtractWorkspace &workspace);

#endif
