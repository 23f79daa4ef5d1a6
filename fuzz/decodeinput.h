#ifndef EVIZAD_FUZZ_DECODEINPUT_H
#define EVIZAD_FUZZ_DECODEINPUT_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

// Input of the decoder target, so that seeds can be written for it:
//   byte 0      flags: bit 0 compressed, bit 1 decodeEncryptedContent,
//               bit 2 metadata name, bits 3-5 compression type (0-7),
//               bit 6 the shared payload decoder is first left halfway,
//               fed the content into a sink that fills up soon
//   byte 1      password length L (low 5 bits), then L bytes of password
//   next byte   piece count P (low 4 bits), then P little-endian 16-bit
//               piece sizes, used in turn to feed the streaming decoder
//   the rest    the stored content
struct DecodeInput
{
    bool compressed = false;
    bool encryptedCall = false;
    bool metadataName = false;
    int type = 0;
    bool reused = false;
    QByteArray password;
    QList<int> pieces;
    QByteArray data;

    bool parse(const uint8_t *bytes, size_t size)
    {
        size_t at = 0;
        const auto take = [&](size_t n) { return size - at >= n; };
        if (!take(2))
            return false;
        const uint8_t flags = bytes[at++];
        compressed = flags & 1;
        encryptedCall = flags & 2;
        metadataName = flags & 4;
        type = (flags >> 3) & 7;
        reused = flags & 64;
        const size_t passwordSize = bytes[at++] & 0x1f;
        if (!take(passwordSize + 1))
            return false;
        password = QByteArray(reinterpret_cast<const char *>(bytes + at), int(passwordSize));
        at += passwordSize;
        const int pieceCount = bytes[at++] & 0x0f;
        if (!take(size_t(pieceCount) * 2))
            return false;
        pieces.clear();
        for (int i = 0; i < pieceCount; ++i, at += 2)
            pieces.append(bytes[at] | (bytes[at + 1] << 8));
        data = QByteArray(reinterpret_cast<const char *>(bytes + at), int(size - at));
        return true;
    }

    QByteArray serialize() const
    {
        QByteArray out;
        out.append(char((compressed ? 1 : 0) | (encryptedCall ? 2 : 0) | (metadataName ? 4 : 0)
                        | ((type & 7) << 3) | (reused ? 64 : 0)));
        out.append(char(password.size() & 0x1f));
        out.append(password.left(0x1f));
        out.append(char(pieces.size() & 0x0f));
        for (int i = 0; i < (pieces.size() & 0x0f); ++i) {
            out.append(char(pieces[i] & 0xff));
            out.append(char((pieces[i] >> 8) & 0xff));
        }
        out.append(data);
        return out;
    }
};

#endif
