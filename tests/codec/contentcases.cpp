/*
 * Builds a fixed table of contents for the decoder, each with the API to use, the parameters and
 * either the expected bytes or the expected failure message. A builder collects the cases from
 * streams that are compressed, encrypted, framed and damaged on purpose, and refuses a tag used
 * twice. The table is made on the first request and shared from then on. Two helpers turn a case
 * into decoder calls, one giving a ContentFormat and the other decoding the whole content at once,
 * and both choose the encrypted or the plain variant by the same flag.
 */
#include "contentcases.h"

#include "testinputs.h"

using namespace testinputs;

// The password counts only for the encrypted API; a plain case drops it here, just as decodeWhole
// does, so both routes test the same input.
ContentFormat ContentCase::format() const
{
    return encryptedApi ? ContentFormat::forEncryptedContent(name, compressed, password, type)
                        : ContentFormat::forContent(name, compressed, type);
}

// Decodes in a single call, with the failure text going to message. The choice of function must
// stay in step with format(), or the two would disagree about the same case.
QByteArray decodeWhole(const ContentCase &c, QString *message)
{
    return c.encryptedApi ? decodeEncryptedContent(c.data, c.compressed, c.name, c.password, c.type, message)
                          : decodeContent(c.data, c.compressed, c.name, c.type, message);
}

namespace {

const QString Password = QStringLiteral("correct horse");
// Differs from Password only in the case of its last letter, so a key made from a shortened or
// case-folded password would be caught.
const QString OtherPassword = QStringLiteral("correct horsE");
// Non-ASCII: its key must come from the UTF-8 form.
const QString UnicodePassword = QString::fromUtf8("p\xc3\xa4sswort \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac");
const QString EntryName = QStringLiteral("wp-content/uploads/2024/photo.jpg");

// Collects the cases in the order they are added. The public methods only fill in what their kind
// of case leaves out, and all of them go through add(), so the check for duplicate tags cannot be
// bypassed from build().
class Builder
{
public:
    QVector<ContentCase> cases;

    // decodeContent
    void plain(const QByteArray &tag, const QByteArray &data, int type, const QByteArray &expected,
               const QString &message = {}, bool compressed = true, const QString &name = EntryName)
    {
        add(tag, data, false, compressed, name, QString(), type, expected, message);
    }
    // decodeEncryptedContent
    void enc(const QByteArray &tag, const QByteArray &data, bool compressed, const QString &password, int type,
             const QByteArray &expected, const QString &message = {}, const QString &name = EntryName)
    {
        add(tag, data, true, compressed, name, password, type, expected, message);
    }
    // Failure whose message is the implementer's choice (cut bzip2 stream).
    void anyFailure(const QByteArray &tag, const QByteArray &data, bool encryptedApi, const QString &password, int type)
    {
        // With both the expected bytes and the message empty, this case would look like a success
        // with empty output. The flag set on the case just appended is what marks it as a failure,
        // so nothing may be added in between.
        add(tag, data, encryptedApi, true, EntryName, password, type, {}, {});
        cases.last().anyMessage = true;
    }

private:
    void add(const QByteArray &tag, const QByteArray &data, bool encryptedApi, bool compressed, const QString &name,
             const QString &password, int type, const QByteArray &expected, const QString &message)
    {
        // A tag has to name one case only, so a repeated one ends the program at once. qAsConst
        // keeps the range loop from detaching the shared vector.
        for (const ContentCase &c : qAsConst(cases))
            if (c.tag == tag)
                qFatal("duplicate content case tag %s", tag.constData());
        ContentCase c;
        c.tag = tag;
        c.data = data;
        c.encryptedApi = encryptedApi;
        c.compressed = compressed;
        c.name = name;
        c.password = password;
        // Any value, one this program does not know included.
        c.type = CompressionType(type);
        // A message means failure, and a failing case never carries expected bytes, even if the
        // caller passed some.
        c.expected = message.isEmpty() ? expected : QByteArray();
        c.message = message;
        cases.append(c);
    }
};

// Returns a copy with one byte changed by XOR. A negative index counts from the end, so -1 in 100
// bytes is index 99. The default mask inverts the whole byte, while a mask of 1 changes its lowest
// bit only. The index must fall inside the data.
QByteArray flipped(QByteArray data, int index, char mask = char(0xff))
{
    if (index < 0)
        index += data.size();
    data[index] = char(data[index] ^ mask);
    return data;
}

// A unit under `password` whose decrypted last block ends in byte 0: never
// valid PKCS#7 padding, whatever comes before it.
QByteArray badPaddingUnit(const QByteArray &plainPrefix, const QString &password, int ivNumber)
{
    QByteArray plain = plainPrefix;
    // Adds 1 to 16 zero bytes, so the last one is zero even if the prefix already fills its
    // blocks: 40 bytes get 8 more and become 48, and 32 bytes get 16 more. The length equals that
    // of a properly padded plaintext.
    plain.append(16 - plain.size() % 16, '\0');
    const QByteArray iv = ivFor(ivNumber);
    return iv + aesEncryptRaw(plain, keyFor(password), iv);
}

// An encrypted unit that, decrypted with `wrong`, must fail at the padding.
QByteArray unitFailingUnder(const QByteArray &plain, const QString &password, const QString &wrong, int ivNumber)
{
    // A wrong key yields valid-looking padding by chance about once in 256 tries, and the case
    // would then fail later with another message. Trying up to 50 IV numbers finds a unit that
    // surely fails at the padding, and the search gives the same result on each run if encryptUnit
    // does.
    for (int n = ivNumber; n < ivNumber + 50; ++n) {
        const QByteArray unit = encryptUnit(plain, password, n);
        if (!paddingValidUnder(unit, keyFor(wrong)))
            return unit;
    }
    // Ends the program rather than hand back a unit that would make a case expect the wrong error.
    qFatal("no IV found whose unit fails under the wrong password");
    return {};
}

QVector<ContentCase> build()
{
    Builder b;
    // The second argument selects the bytes. Later cases call sampleBytes again with equal
    // arguments and rely on getting equal data.
    const QByteArray p1 = sampleBytes(5000, 1);
    const QByteArray p2 = sampleBytes(70000, 2); // more than two output steps of 32768
    const QByteArray p3 = sampleBytes(300, 3);
    const QByteArray noise = noiseBytes(40000, 4);
    const QByteArray json = QByteArrayLiteral(
        "{\"Encrypted\":true,\"Compression\":{\"Enabled\":true,\"Type\":\"zlib\"}}");

    const QByteArray z1 = zlibCompress(p1);
    const QByteArray z2 = zlibCompress(p2);
    const QByteArray z3 = zlibCompress(p3);
    const QByteArray g1 = gzipCompress(p1);
    const QByteArray g2 = gzipCompress(p2);
    const QByteArray b1 = bzip2Compress(p1);
    const QByteArray b2 = bzip2Compress(p2);
    const QByteArray b3 = bzip2Compress(p3);

    // --- Empty stored content: empty result, no message, in every form.
    static const char *const emptyForms[] = {"empty/plain", "empty/enc no password", "empty/enc password"};
    // Makes 2 x 4 x 3 = 24 cases. Empty content must succeed before framing, password or type is
    // looked at: even the unknown type 7 gives no message, while a single byte of compressed
    // content is already an incomplete header.
    for (int compressed = 0; compressed < 2; ++compressed) {
        for (int type : {0, 1, 2, 7}) {
            for (int form = 0; form < 3; ++form) {
                // The tag has to hold all three loop values, or add() would stop at the second
                // case as a duplicate.
                const QByteArray tag = QByteArray(emptyForms[form]) + (compressed ? " compressed" : " uncompressed")
                    + " type " + QByteArray::number(type);
                if (form == 0)
                    b.plain(tag, QByteArray(), type, QByteArray(), {}, compressed);
                else
                    b.enc(tag, QByteArray(), compressed, form == 1 ? QString() : Password, type, QByteArray());
            }
        }
    }

    // --- Contents that pass unchanged.
    b.plain("passthrough/not compressed", z1, 1, z1, {}, false);
    b.plain("passthrough/type 0", z1, 0, z1);
    // z1 is neither framed nor encrypted, so it comes back whole only if type 0 skips the
    // decryption too, despite the password.
    b.enc("passthrough/enc compressed type 0", z1, true, Password, 0, z1);
    {
        // Without a password the units are handed back still encrypted, not reported as an error.
        const QByteArray units = encryptUnits(p3, Password);
        b.enc("passthrough/enc not compressed no password", units, false, QString(), 1, units);
    }
    // Only the part after the last slash decides, so nested, rooted and double-slash paths all
    // count as metadata.
    static const char *const metaNames[] = {"package.json", "multisite.json", "a/b/package.json", "/package.json",
                                            "x//multisite.json"};
    for (const char *name : metaNames) {
        const QString n = QString::fromUtf8(name);
        const QByteArray tag = QByteArray("metadata/") + name;
        // The JSON comes back untouched although the case claims compressed content, and the
        // encrypted calls below must not try to decrypt it either.
        b.plain(tag + " type 1", json, 1, json, {}, true, n);
        b.plain(tag + " type 2", json, 2, json, {}, true, n);
        b.enc(tag + " enc compressed", json, true, Password, 1, json, {}, n);
        b.enc(tag + " enc not compressed", json, false, Password, 0, json, {}, n);
    }
    // Near misses are decoded like any entry: the JSON's first four bytes read
    // as a chunk length far beyond the content; 63 bytes are no valid unit.
    static const char *const notMetaNames[] = {"Package.json", "package.json ", "package.json/", "a\\package.json",
                                               "package.json.bak"};
    for (const char *name : notMetaNames) {
        const QString n = QString::fromUtf8(name);
        const QByteArray tag = QByteArray("not metadata/") + name;
        // The characters {"En are the bytes 7b 22 45 6e, read as the length 0x7b22456e. In the
        // encrypted call, 63 bytes less the 16 of the IV leave 47, which is not a multiple of the
        // 16-byte block.
        b.plain(tag + " type 1", json, 1, {}, msg::invalidSize(), true, n);
        b.enc(tag + " enc not compressed", json, false, Password, 0, {}, msg::finalization(), n);
    }

    // --- Type 1, decoding.
    b.plain("zlib/one chunk", chunk(z1), 1, p1);
    b.plain("zlib/three chunks", chunk(z1) + chunk(z2) + chunk(z3), 1, p1 + p2 + p3);
    // The output fills one step to the last byte, the boundary where a decoder might drop the data
    // or wait for more.
    b.plain("zlib/output exactly 32768", chunk(zlibCompress(sampleBytes(32768, 5))), 1, sampleBytes(32768, 5));
    b.plain("zlib/incompressible", chunk(zlibCompress(noise)), 1, noise);
    // A valid stream with no content is a success here, unlike an encrypted unit that decrypts to
    // nothing, which has a message of its own further down.
    b.plain("zlib/stream of nothing", chunk(zlibCompress(QByteArray())), 1, QByteArray());
    b.plain("zlib/bytes after the stream", chunk(z1 + "trailing bytes"), 1, p1);
    b.plain("zlib/level 0 stored blocks", chunk(zlibCompress(p2, 0)), 1, p2);
    b.plain("gzip/one chunk", chunk(g1), 1, p1);
    b.plain("gzip/between zlib chunks", chunk(z1) + chunk(g2) + chunk(z3), 1, p1 + p2 + p3);
    // Decoding stops at the end of the first member, and the second is ignored like other trailing
    // bytes.
    b.plain("gzip/two members, first only", chunk(g1 + gzipCompress(p3)), 1, p1);
    b.plain("gzip/header checksum", chunk(gzipWithHeaderCrc(p2)), 1, p2);

    // Many chunks: the order of the output, and with a decoding pool the
    // failure that comes first in the content, whatever else fails later.
    {
        QByteArray fifty;
        QByteArray fiftyPlain;
        QByteArray damaged;
        QByteArray damagedThenBadLength;
        for (int i = 0; i < 50; ++i) {
            // Size and bytes change with i, from 2000 bytes up to 3813, so two chunks swapped in
            // the output would show.
            const QByteArray p = sampleBytes(2000 + i * 37, quint32(100 + i));
            const QByteArray stream = i % 2 ? gzipCompress(p) : zlibCompress(p);
            fifty += chunk(stream);
            fiftyPlain += p;
            if (i == 29) {
                // Chunk 30 has an odd index and would be gzip, but it is built as zlib here, since
                // a damaged gzip stream reports "incorrect header check" instead. Flipping the
                // last byte breaks the zlib check value.
                damaged += chunk(flipped(zlibCompress(p), -1, 1));
                // The impossible length follows the damaged chunk directly. Checking all lengths
                // before decoding would report the invalid size first, and that is not the
                // expected result.
                damagedThenBadLength += chunk(flipped(zlibCompress(p), -1, 1)) + bigEndian32(0xffffffffu);
            } else if (i == 39) {
                // Fails with "invalid block type", so if the 40th chunk were reported ahead of the
                // 30th, the message would give it away.
                damaged += chunk(QByteArray("\x78\x9c\xff", 3));
            } else {
                damaged += chunk(stream);
                // Nothing may follow the bad length, so the good chunks end at index 28.
                if (i < 29)
                    damagedThenBadLength += chunk(stream);
            }
        }
        b.plain("zlib/fifty chunks", fifty, 1, fiftyPlain);
        b.plain("zlib/fifty chunks, 30th and 40th damaged", damaged, 1, {}, msg::inflate(-3, "incorrect data check"));
        b.plain("zlib/thirty chunks, 30th damaged, bad length after", damagedThenBadLength, 1, {},
                msg::inflate(-3, "incorrect data check"));
    }
    {
        QByteArray twenty;
        QByteArray twentyPlain;
        for (int i = 0; i < 20; ++i) {
            const QByteArray p = sampleBytes(3000 + i * 101, quint32(200 + i));
            twenty += chunk(bzip2Compress(p));
            twentyPlain += p;
        }
        b.plain("bzip2/twenty chunks", twenty, 2, twentyPlain);
    }
    {
        QByteArray forty;
        QByteArray fortyPlain;
        QByteArray wrongThenDamaged;
        QByteArray damagedThenWrong;
        for (int i = 0; i < 40; ++i) {
            const QByteArray p = sampleBytes(1500 + i * 53, quint32(300 + i));
            const QByteArray unit = encryptUnit(zlibCompress(p), Password, i);
            forty += chunk(unit);
            fortyPlain += p;
            // Encrypted under the other password and checked to fail with the right one, so it
            // stops at decryption.
            const QByteArray wrong = unitFailingUnder(zlibCompress(p), OtherPassword, Password, i);
            // Decrypts well under the right password and fails only in the decompressor, which
            // gives a message different from that of the wrong-password unit.
            const QByteArray broken = encryptUnit(flipped(zlibCompress(p), -1, 1), Password, i);
            // The two strings swap the bad chunks at indexes 19 and 29. Each must report its 20th
            // chunk, whichever kind of failure that is and whichever worker finishes first.
            wrongThenDamaged += chunk(i == 19 ? wrong : i == 29 ? broken : unit);
            damagedThenWrong += chunk(i == 19 ? broken : i == 29 ? wrong : unit);
        }
        b.enc("enc zlib/forty chunks", forty, true, Password, 1, fortyPlain);
        b.enc("enc zlib/forty chunks, 20th wrong password, 30th damaged", wrongThenDamaged, true, Password, 1, {},
              msg::chunkDecryption(msg::finalization()));
        b.enc("enc zlib/forty chunks, 20th damaged, 30th wrong password", damagedThenWrong, true, Password, 1, {},
              msg::inflate(-3, "incorrect data check"));
    }
    {
        // A payload of more than 2 MiB between small ones.
        const QByteArray large = noiseBytes(2200000, 13);
        // Level 0 stores the noise without shrinking it, so the payload stays above its 2200000
        // bytes, and 2 MiB is 2097152. The small neighbours show that order is kept around it.
        b.plain("zlib/payload over 2 MiB", chunk(z3) + chunk(zlibCompress(large, 0)) + chunk(z1), 1, p3 + large + p1);
    }

    // --- Framing failures.
    b.plain("framing/1 byte", QByteArray(1, '\0'), 1, {}, msg::incompleteHeader());
    b.plain("framing/3 bytes", QByteArray("\x00\x00\x01", 3), 1, {}, msg::incompleteHeader());
    // One to three bytes left over cannot hold a 4-byte length, and the output of the good chunk
    // before them does not save the content.
    b.plain("framing/chunk + 1 stray", chunk(z1) + QByteArray(1, '\0'), 1, {}, msg::incompleteHeader());
    b.plain("framing/chunk + 2 stray", chunk(z1) + "ab", 1, {}, msg::incompleteHeader());
    b.plain("framing/chunk + 3 stray", chunk(z1) + "abc", 1, {}, msg::incompleteHeader());
    // Four bytes do make a complete header, so this is a length of 0 and an invalid size, not an
    // incomplete header.
    b.plain("framing/chunk + 4 zero bytes", chunk(z1) + QByteArray(4, '\0'), 1, {}, msg::invalidSize());
    b.plain("framing/length 0 first", bigEndian32(0) + z1, 1, {}, msg::invalidSize());
    b.plain("framing/length only", bigEndian32(5), 1, {}, msg::invalidSize());
    // The smallest excess there is: the length asks for one byte more than the content still has.
    b.plain("framing/length one too many", bigEndian32(quint32(z1.size() + 1)) + z1, 1, {}, msg::invalidSize());
    b.plain("framing/second length one too many",
            chunk(z1) + bigEndian32(quint32(z3.size() + 1)) + z3, 1, {}, msg::invalidSize());
    // 2^31 is the first length that does not fit a signed 32-bit number.
    b.plain("framing/length 2^31", bigEndian32(0x80000000u) + z1, 1, {}, msg::invalidSize());
    b.plain("framing/length 2^31+1", bigEndian32(0x80000001u) + z1, 1, {}, msg::invalidSize());
    b.plain("framing/length all bits", bigEndian32(0xffffffffu) + z1, 1, {}, msg::invalidSize());
    // As a signed number this is -4 (or -8): it must not move the position back.
    b.plain("framing/length -4 after chunk", chunk(z1) + bigEndian32(0xfffffffcu) + "abcd", 1, {},
            msg::invalidSize());
    b.plain("framing/length -8 after chunk", chunk(z1) + bigEndian32(0xfffffff8u) + z3, 1, {},
            msg::invalidSize());
    b.plain("framing/3 bytes type 2", QByteArray("BZh", 3), 2, {}, msg::incompleteHeader());
    b.plain("framing/length 0 type 2", bigEndian32(0) + b1, 2, {}, msg::invalidSize());

    // --- Type 1, failures.
    b.plain("zlib/damaged check value", chunk(flipped(z1, -1, 1)), 1, {}, msg::inflate(-3, "incorrect data check"));
    // Only the last byte of the check value is missing, so inflate has made all the output and
    // still waits for input, which ends as -5 and not as success.
    b.plain("zlib/cut by one byte", chunk(z1.chopped(1)), 1, {}, msg::inflate(-5, "no message"));
    b.plain("zlib/cut in half", chunk(z2.left(z2.size() / 2)), 1, {}, msg::inflate(-5, "no message"));
    b.plain("zlib/one byte 0x1f", chunk(QByteArray("\x1f", 1)), 1, {}, msg::inflate(-5, "no message"));
    // The two header bytes form 0x1f00 = 7936 = 31 x 256, which passes zlib's divisibility check.
    // The method in the low four bits is 15 instead of 8, and that is what gets reported.
    b.plain("zlib/bytes 1f 00", chunk(QByteArray("\x1f\x00", 2)), 1, {},
            msg::inflate(-3, "unknown compression method"));
    // 78 9c is a valid header. The low three bits of ff then announce a final block of the
    // reserved type 3.
    b.plain("zlib/invalid block type", chunk(QByteArray("\x78\x9c\xff", 3)), 1, {},
            msg::inflate(-3, "invalid block type"));
    // 2 is zlib's request for a dictionary, which is not an error code but must still count as a
    // failure.
    b.plain("zlib/preset dictionary", chunk(deflateWith(p1, 15, QByteArrayLiteral("the quick brown fox"))), 1, {},
            msg::inflate(2, "no message"));
    b.plain("zlib/bzip2 data", chunk(b1), 1, {}, msg::inflate(-3, "incorrect header check"));
    // A damaged gzip stream reports the zlib attempt, not the gzip one.
    b.plain("gzip/damaged crc", chunk(flipped(g1, -8, 1)), 1, {}, msg::inflate(-3, "incorrect header check"));
    // Bytes 10 and 11 are the header's checksum.
    b.plain("gzip/damaged header checksum", chunk(flipped(gzipWithHeaderCrc(p2), 10, 1)), 1, {},
            msg::inflate(-3, "incorrect header check"));
    // A zlib stream cut this way gives -5. Here the message comes from the zlib attempt, where
    // 0x1f8b = 8075 is not a multiple of 31 and fails the header check.
    b.plain("gzip/cut short", chunk(g1.chopped(3)), 1, {}, msg::inflate(-3, "incorrect header check"));
    b.plain("gzip/magic only", chunk(QByteArray("\x1f\x8b", 2)), 1, {}, msg::inflate(-3, "incorrect header check"));
    b.plain("zlib/second of three damaged", chunk(z1) + chunk(flipped(z2, -1, 1)) + chunk(z3), 1, {},
            msg::inflate(-3, "incorrect data check"));
    // Stray bytes after the failing chunk would give "Incomplete chunk header"
    // if they were looked at.
    b.plain("zlib/second damaged, stray bytes after", chunk(z1) + chunk(flipped(z2, -1, 1)) + "\x00\x01", 1, {},
            msg::inflate(-3, "incorrect data check"));
    b.plain("zlib/first damaged, bad length after", chunk(flipped(z1, -1, 1)) + bigEndian32(0xffffffffu), 1, {},
            msg::inflate(-3, "incorrect data check"));
    // Each of the two faults has its own message, so -5 shows that the cut chunk was reported
    // before the zero length behind it.
    b.plain("zlib/first cut, bad length after", chunk(z1.chopped(2)) + bigEndian32(0) + "xyz", 1, {},
            msg::inflate(-5, "no message"));

    // --- Type 2.
    b.plain("bzip2/one chunk", chunk(b1), 2, p1);
    b.plain("bzip2/three chunks", chunk(b1) + chunk(b2) + chunk(b3), 2, p1 + p2 + p3);
    b.plain("bzip2/many blocks", chunk(bzip2Compress(noiseBytes(250000, 6), 1)), 2, noiseBytes(250000, 6));
    b.plain("bzip2/output exactly 32768", chunk(bzip2Compress(sampleBytes(32768, 5))), 2, sampleBytes(32768, 5));
    b.plain("bzip2/stream of nothing", chunk(bzip2Compress(QByteArray())), 2, QByteArray());
    b.plain("bzip2/bytes after the stream", chunk(b1 + "trailing bytes"), 2, p1);
    b.plain("bzip2/two streams, first only", chunk(b1 + b3), 2, p1);
    // Turns the h of the BZh signature, 0x68, into x, 0x78.
    b.plain("bzip2/wrong magic", chunk(flipped(b1, 2, 0x10)), 2, {}, msg::bzip2(-5));
    b.plain("bzip2/zlib data", chunk(z1), 2, {}, msg::bzip2(-5));
    // Four bytes of stream header and six of block signature come first, so index 10 is the first
    // byte of the block's checksum.
    b.plain("bzip2/damaged block crc", chunk(flipped(b1, 10)), 2, {}, msg::bzip2(-4));
    // The end of the stream is padded to a whole byte, so the lowest bits may not belong to the
    // checksum. Inverting all eight is sure to change it.
    b.plain("bzip2/damaged stream crc", chunk(flipped(b1, -1)), 2, {}, msg::bzip2(-4));
    b.plain("bzip2/second of three damaged", chunk(b1) + chunk(flipped(b2, 10)) + chunk(b3), 2, {},
            msg::bzip2(-4));
    b.anyFailure("bzip2/cut after 1 byte", chunk(b1.left(1)), false, {}, 2);
    b.anyFailure("bzip2/cut after header", chunk(b1.left(4)), false, {}, 2);
    // Ten bytes are the stream header and the block signature, with the block's checksum missing.
    b.anyFailure("bzip2/cut in block header", chunk(b1.left(10)), false, {}, 2);
    b.anyFailure("bzip2/cut in half", chunk(b2.left(b2.size() / 2)), false, {}, 2);
    b.anyFailure("bzip2/cut by one byte", chunk(b1.chopped(1)), false, {}, 2);
    b.anyFailure("bzip2/second of two cut", chunk(b1) + chunk(b2.chopped(1)), false, {}, 2);

    // --- Unknown type: only after framing (and decryption) passed.
    b.plain("unknown type/valid chunk", chunk(z1), 7, {}, msg::unknownType());
    b.plain("unknown type/type 3", chunk(b1), 3, {}, msg::unknownType());
    b.plain("unknown type/type -1", chunk(z1), -1, {}, msg::unknownType());
    b.plain("unknown type/3 bytes", QByteArray("abc"), 7, {}, msg::incompleteHeader());
    b.plain("unknown type/invalid size", bigEndian32(100) + "abc", 7, {}, msg::invalidSize());
    b.enc("unknown type/enc right password", chunk(encryptUnit(z1, Password)), true, Password, 7, {},
          msg::unknownType());
    // Decryption comes before the type is looked at, so the wrong password is reported and not the
    // unknown type.
    b.enc("unknown type/enc wrong password", chunk(unitFailingUnder(z1, OtherPassword, Password, 1)), true,
          Password, 7, {}, msg::chunkDecryption(msg::finalization()));
    b.enc("unknown type/enc payload too short", chunk(QByteArray(15, 'x')), true, Password, 7, {},
          msg::chunkDecryption(msg::tooShort()));

    // --- Encrypted and compressed.
    b.enc("enc zlib/one chunk", chunk(encryptUnit(z1, Password, 1)), true, Password, 1, p1);
    b.enc("enc zlib/three chunks",
          chunk(encryptUnit(z1, Password, 1)) + chunk(encryptUnit(z2, Password, 2))
              + chunk(encryptUnit(z3, Password, 3)),
          true, Password, 1, p1 + p2 + p3);
    // The tail is encrypted together with the stream, so it is the decompressor that has to ignore
    // it, not the framing.
    b.enc("enc zlib/bytes after the stream", chunk(encryptUnit(z1 + "tail", Password, 1)), true, Password, 1, p1);
    b.enc("enc zlib/unicode password", chunk(encryptUnit(z2, UnicodePassword, 4)), true, UnicodePassword, 1, p2);
    b.enc("enc gzip/one chunk", chunk(encryptUnit(g1, Password, 5)), true, Password, 1, p1);
    b.enc("enc gzip/between zlib chunks",
          chunk(encryptUnit(z1, Password, 1)) + chunk(encryptUnit(g2, Password, 2))
              + chunk(encryptUnit(z3, Password, 3)),
          true, Password, 1, p1 + p2 + p3);
    b.enc("enc bzip2/one chunk", chunk(encryptUnit(b1, Password, 6)), true, Password, 2, p1);
    b.enc("enc bzip2/three chunks",
          chunk(encryptUnit(b1, Password, 1)) + chunk(encryptUnit(b2, Password, 2))
              + chunk(encryptUnit(b3, Password, 3)),
          true, Password, 2, p1 + p2 + p3);
    // Without a password the encrypted API decodes the chunks as plain ones, gzip included.
    b.enc("enc no password/zlib chunks", chunk(z1) + chunk(g2), true, QString(), 1, p1 + p2);
    b.enc("enc no password/bzip2 chunk", chunk(b1), true, QString(), 2, p1);
    b.enc("enc no password/unknown type", chunk(z1), true, QString(), 7, {}, msg::unknownType());

    b.enc("enc zlib/wrong password", chunk(unitFailingUnder(z1, OtherPassword, Password, 1)), true, Password, 1, {},
          msg::chunkDecryption(msg::finalization()));
    b.enc("enc bzip2/wrong password", chunk(unitFailingUnder(b1, OtherPassword, Password, 1)), true, Password, 2,
          {}, msg::chunkDecryption(msg::finalization()));
    b.enc("enc zlib/second of three wrong password",
          chunk(encryptUnit(z1, Password, 1)) + chunk(unitFailingUnder(z2, OtherPassword, Password, 2))
              + chunk(encryptUnit(z3, Password, 3)),
          true, Password, 1, {}, msg::chunkDecryption(msg::finalization()));
    // The unit is valid, an IV and one block of padding, so decryption succeeds with zero bytes.
    // The decompressor then has nothing to read, which is reported separately.
    b.enc("enc zlib/decrypts to nothing", chunk(encryptUnit(QByteArray(), Password, 1)), true, Password, 1, {},
          msg::zlibEmpty());
    b.enc("enc bzip2/decrypts to nothing", chunk(encryptUnit(QByteArray(), Password, 1)), true, Password, 2, {},
          msg::bzip2Empty());
    b.enc("enc zlib/payload 15 bytes", chunk(QByteArray(15, 'x')), true, Password, 1, {},
          msg::chunkDecryption(msg::tooShort()));
    // Sixteen bytes are enough for the IV, so this is not "too short"; what is missing is the
    // block that holds the padding.
    b.enc("enc zlib/payload IV only", chunk(ivFor(1)), true, Password, 1, {},
          msg::chunkDecryption(msg::finalization()));
    // 36 bytes are 16 of IV and 20 of ciphertext, which is not a whole number of blocks.
    b.enc("enc zlib/payload 36 bytes", chunk(encryptUnit(z3, Password, 1).left(36)), true, Password, 1, {},
          msg::chunkDecryption(msg::finalization()));
    // Right key, wrong padding: the decryption fails, whatever the plaintext
    // would decompress to (garbage, or even a good zlib stream).
    b.enc("enc zlib/bad padding over garbage", chunk(badPaddingUnit(noiseBytes(40, 8), Password, 1)), true,
          Password, 1, {}, msg::chunkDecryption(msg::finalization()));
    // Behind the stream there are only zero bytes, which the decompressor would ignore as trailing
    // data. Skipping the padding check would therefore make this case succeed.
    b.enc("enc zlib/bad padding over a good stream", chunk(badPaddingUnit(z3, Password, 1)), true, Password, 1, {},
          msg::chunkDecryption(msg::finalization()));
    b.enc("enc bzip2/bad padding over a good stream", chunk(badPaddingUnit(b3, Password, 1)), true, Password, 2, {},
          msg::chunkDecryption(msg::finalization()));
    // The decompressor's message climbs without the decryption prefix.
    b.enc("enc zlib/decrypts to a damaged stream", chunk(encryptUnit(flipped(z1, -1, 1), Password, 1)), true,
          Password, 1, {}, msg::inflate(-3, "incorrect data check"));
    b.enc("enc gzip/decrypts to a damaged stream", chunk(encryptUnit(flipped(g1, -8, 1), Password, 1)), true,
          Password, 1, {}, msg::inflate(-3, "incorrect header check"));
    b.enc("enc bzip2/decrypts to a damaged stream", chunk(encryptUnit(flipped(b1, 10), Password, 1)), true,
          Password, 2, {}, msg::bzip2(-4));
    b.anyFailure("enc bzip2/decrypts to a cut stream", chunk(encryptUnit(b1.chopped(1), Password, 1)), true,
                 Password, 2);
    b.enc("enc framing/3 bytes", QByteArray("abc"), true, Password, 1, {}, msg::incompleteHeader());
    b.enc("enc framing/chunk + 2 stray", chunk(encryptUnit(z1, Password, 1)) + "ab", true, Password, 1, {},
          msg::incompleteHeader());
    // Both calls use IV number 1, so the size is taken from the same unit that follows, and the
    // length is exactly one too large.
    b.enc("enc framing/length one too many",
          bigEndian32(quint32(encryptUnit(z1, Password, 1).size() + 1)) + encryptUnit(z1, Password, 1), true,
          Password, 1, {}, msg::invalidSize());

    // --- Encrypted, not compressed: units of 512032 bytes, no framing.
    const QByteArray full = sampleBytes(UnitPlainSize, 10);
    const QByteArray twoAndABit = sampleBytes(2 * UnitPlainSize + 123, 11);
    b.enc("units/small", encryptUnits(p3, Password), false, Password, 0, p3);
    // The type plays no part in uncompressed content: 1 here gives the same treatment as 0 in the
    // neighbouring cases.
    b.enc("units/one byte", encryptUnits(QByteArray("z"), Password), false, Password, 1, QByteArray("z"));
    // Unlike the compressed case, a unit that decrypts to nothing is a success here, as no
    // decompressor follows.
    b.enc("units/empty plaintext", encryptUnit(QByteArray(), Password), false, Password, 0, QByteArray());
    // The content ends exactly where a second unit would begin, and the decoder must not look for
    // one.
    b.enc("units/exactly one unit", encryptUnits(full, Password), false, Password, 0, full);
    b.enc("units/two and a bit", encryptUnits(twoAndABit, Password), false, Password, 0, twoAndABit);
    b.enc("units/unicode password", encryptUnits(p2, UnicodePassword), false, UnicodePassword, 0, p2);
    // The first unit is good, yet the result is a failure: what follows a full unit is judged as a
    // unit of its own, here an IV without ciphertext.
    b.enc("units/full unit + IV only", encryptUnits(full, Password) + ivFor(3), false, Password, 0, {},
          msg::finalization());
    b.enc("units/full unit + 8 bytes", encryptUnits(full, Password) + "12345678", false, Password, 0, {},
          msg::tooShort());
    b.enc("units/15 bytes", QByteArray(15, 'u'), false, Password, 0, {}, msg::tooShort());
    b.enc("units/IV only", ivFor(2), false, Password, 0, {}, msg::finalization());
    b.enc("units/36 bytes", encryptUnit(p3, Password).left(36), false, Password, 0, {}, msg::finalization());
    b.enc("units/wrong password", unitFailingUnder(p3, OtherPassword, Password, 1), false, Password, 0, {},
          msg::finalization());
    b.enc("units/second unit bad padding",
          encryptUnits(full, Password) + badPaddingUnit(sampleBytes(100, 12), Password, 7), false, Password, 0, {},
          msg::finalization());
    {
        const QByteArray five = sampleBytes(5 * UnitPlainSize + 77, 14);
        b.enc("units/five and a bit", encryptUnits(five, Password), false, Password, 0, five);
        const QByteArray units = encryptUnits(five, Password);
        const qint64 unit = 512032;
        QByteArray thirdBad = units;
        // Replaces bytes 1024064 to 1536095, the third unit. The bad unit has the same length as
        // the one it replaces, so the later units keep their places and only the padding is at
        // fault.
        thirdBad.replace(int(2 * unit), int(unit), badPaddingUnit(sampleBytes(UnitPlainSize, 15), Password, 2));
        b.enc("units/five and a bit, third bad", thirdBad, false, Password, 0, {}, msg::finalization());
    }
    return b.cases;
}

} // namespace

const QVector<ContentCase> &contentCases()
{
    // Built on the first call and kept until the program ends, so references to the table stay
    // valid and the costly compression and encryption run once.
    static const QVector<ContentCase> cases = build();
    return cases;
}
