#ifndef EVIZAD_TEST_FETCHINGBUFFER_H
#define EVIZAD_TEST_FETCHINGBUFFER_H

#include "base/fetchingdevice.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QList>

#include <algorithm>
#include <vector>

// A file in memory that counts what is read from it.
class CountingBuffer final : public QBuffer
{
public:
    explicit CountingBuffer(QByteArray *bytes) : QBuffer(bytes) {}
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 got = QBuffer::readData(data, maxSize);
        bytesRead += std::max<qint64>(got, 0);
        return got;
    }
};

// A file in memory read as a server's file is: a FetchingDevice with
// nothing fetched ahead, which counts the bytes read and keeps the bounds
// it is told.
class FetchingBuffer final : public QBuffer, public FetchingDevice
{
public:
    explicit FetchingBuffer(const QByteArray &bytes) : m_bytes(bytes)
    {
        setBuffer(&m_bytes);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void boundReadAhead(qint64 end) override { bounds.push_back(end); }
    qint64 aheadOf(qint64) const override { return 0; }
    void limitReadAhead(qint64) override {}
    qint64 readAheadLimit() const override { return 0; }
    qint64 heldAtMost() const override { return 0; }

    qint64 bytesRead = 0;
    std::vector<qint64> bounds;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 got = QBuffer::readData(data, maxSize);
        bytesRead += std::max<qint64>(got, 0);
        return got;
    }

private:
    QByteArray m_bytes;
};

struct HeaderFieldCase
{
    QByteArray name;
    QByteArray archive;
    // The fields decide a header after large content: less is read.
    bool fieldsDecide;
};

// Archives whose headers could read otherwise from their filled fields
// alone than from their whole blocks: long fields, padding that is not
// zero, damage, a cut, zeros. Each such header comes after large content,
// where a walk reads only the fields.
inline QList<HeaderFieldCase> headerFieldCases()
{
    const auto entry = [](const QByteArray &name, const QByteArray &content, const QByteArray &prefix) {
        return makeHeaderBlock(name, QByteArray::number(content.size()), prefix) + content;
    };
    const QByteArray big(20000, 'b');
    const QByteArray end(WriterHeaderSize, '\0');
    const QByteArray start = entry("package.json", "{}", QByteArray()) + entry("first.bin", big, "wp-content/a");
    QByteArray zerosThenByte(WriterHeaderSize, '\0');
    zerosThenByte[2000] = 'x';
    QByteArray padded = makeHeaderBlock("padded.txt", "3", "wp-content/b");
    padded[1000] = 'y'; // after the prefix's NUL: counts for nothing
    padded += "abc";
    return {
        {"sound headers", start + entry("b.bin", big, "wp-content/plugins/b") + entry("c.txt", "c", "c") + end, true},
        {"a prefix longer than the first read",
         start + entry("long.bin", big, QByteArray(900, 'p')) + entry("d.txt", "d", "d") + end, true},
        {"a prefix that fills its field", start + entry("full.bin", big, QByteArray(4096, 'q')) + end, false},
        {"a name that fills its field", start + entry(QByteArray(255, 'n'), big, "wp") + end, true},
        {"bytes after a field's end", start + padded + end, true},
        {"a size that does not read", start + makeHeaderBlock("bad.bin", "12x", "wp") + big + end, false},
        {"a size past the end", start + makeHeaderBlock("past.bin", "99999999", "wp") + big, false},
        {"cut inside a header", start + makeHeaderBlock("cut.bin", "5", "wp").left(300), false},
        {"zeros and a byte past the fields", start + zerosThenByte + entry("e.txt", "e", "e") + end, false},
        {"data after the end marker", start + end + entry("f.txt", "f", "f") + end, false},
        {"no end marker", start, false},
        {"an entry of two mebibytes",
         start + entry("huge.bin", QByteArray(2 << 20, 'h'), "wp") + entry("g.txt", "g", "") + end, true},
    };
}

#endif
