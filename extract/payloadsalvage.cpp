#include "extract/payloadsalvage.h"

#include "codec/unitdecryptor.h"
#include "format/contentformat.h"

#include <QtEndian>

#include <algorithm>

namespace ExtractPass {

namespace {

// One payload in salvage: its bytes reach `sink` only when it decodes
// whole, unless it inflates past what a job may hold (then what came
// before the failure stays, and its entry is reported damaged anyway).
DecodeStatus salvagePayload(PassContext &pass, const ContentFormat &format, const SharedBytes &payload,
                            ByteSink &sink, QString *message, qint64 *written)
{
    // Staged in a buffer lent by the pass: a fresh one would grow by copies for every payload.
    BoundedOutput staged;
    staged.borrowFrom(pass.outputs);
    staged.reserveForPayload(payload.size);
    DecodeStatus status = decodePayload(pass, format, payload, staged, message);
    if (staged.overflow()) {
        CountingSink counted(sink);
        status = decodePayload(pass, format, payload, counted, message);
        *written = counted.count();
        return status;
    }
    const std::vector<char> &bytes = staged.bytes();
    if (status == DecodeStatus::Ok && !bytes.empty()) {
        if (!sink.write(bytes.data(), qint64(bytes.size())))
            return DecodeStatus::SinkFailed;
        *written = qint64(bytes.size());
    }
    return status;
}

} // namespace

bool decryptionFails(const QByteArray &password, const char *data, qint64 size)
{
    if (size < 2 * UnitIvSize || size % UnitIvSize != 0)
        return false;
    UnitDecryptor decryptor(password);
    DiscardSink sink;
    return !decryptor.begin(data) || !decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
           || !decryptor.finish(sink);
}

bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain)
{
    if (size < UnitIvSize)
        return false;
    UnitDecryptor decryptor(password);
    ByteArraySink sink(*plain);
    return decryptor.begin(data) && decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
           && decryptor.finish(sink);
}

void salvageContent(PassContext &pass, const ContentFormat &format, const SharedBytes &stored,
                    qint64 declaredSize, qint64 contentOffset, ByteSink &sink, SalvagedContent &out)
{
    out = SalvagedContent();
    const qint64 end = stored.size;
    const bool cut = declaredSize > end;
    auto lose = [&](qint64 at, qint64 length, const QString &message, bool wrongKey) {
        out.losses.push_back(PayloadLoss{contentOffset + at, length, message, wrongKey});
    };
    for (qint64 pos = 0; pos < end;) {
        qint64 field = 0;
        qint64 size = std::min(EncryptedUnitSize, end - pos);
        if (format.framing == ContentFormat::Chunks) {
            field = ChunkLengthSize;
            const qint64 room = end - pos - field;
            const qint64 length = room >= 0 ? qint64(qFromBigEndian<quint32>(stored.data + pos)) : 0;
            if (room < 0 || length == 0 || length > room) {
                if (cut && (room < 0 || (length > 0 && length <= declaredSize - pos - field))) {
                    lose(pos, end - pos, QStringLiteral("Cut by the end of the archive: its last chunk is incomplete"),
                         false);
                    break;
                }
                const qint64 next = findChunkBoundary(stored.data, end, pos + 1, declaredSize, format.decrypt);
                if (next < 0) {
                    lose(pos, end - pos, QStringLiteral("Invalid chunk size: the rest of the entry is lost"), false);
                    break;
                }
                lose(pos, next - pos, QStringLiteral("Invalid chunk size: resumed at the next chunk"), false);
                pos = next;
                continue;
            }
            size = length;
        }
        const SharedBytes payload = stored.slice(pos + field, size);
        QString message;
        qint64 written = 0;
        const DecodeStatus status = salvagePayload(pass, format, payload, sink, &message, &written);
        out.bytes += written;
        if (status == DecodeStatus::SinkFailed) {
            out.status = status;
            return;
        }
        const bool last = pos + field + size >= end;
        if (status == DecodeStatus::Ok) {
            out.decrypted += format.decrypt ? 1 : 0;
        } else {
            const bool wrongKey = format.decrypt && !(cut && last)
                                  && decryptionFails(pass.password, payload.data, payload.size);
            lose(pos, field + size, message, wrongKey);
        }
        pos += field + size;
    }
}

int wrongKeysOf(const std::vector<PayloadLoss> &losses)
{
    return int(std::count_if(losses.begin(), losses.end(), [](const PayloadLoss &loss) { return loss.wrongKey; }));
}

} // namespace ExtractPass
