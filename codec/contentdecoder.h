#ifndef EVIZAD_CONTENTDECODER_H
#define EVIZAD_CONTENTDECODER_H

#include "codec/bytesink.h"
#include "format/contentformat.h"

#include <QByteArray>
#include <QString>

#include <memory>

class PayloadDecoder;

// Decodes one entry while it is read: fed the stored bytes in pieces of any
// size, it hands decoded bytes to the sink as they come, and fails with the
// same message at the same point as the whole-buffer operations below.
class ContentDecoder
{
public:
    using Status = DecodeStatus;

    ContentDecoder(const ContentFormat &format, const QByteArray &password, qint64 storedSize);
    // Decodes its payloads with `payloads`, which must be of the same format
    // and outlive it: set-up costs are paid once for many contents.
    ContentDecoder(const ContentFormat &format, PayloadDecoder &payloads, qint64 storedSize);
    ContentDecoder(const ContentFormat &format, const QString &password, qint64 storedSize)
        : ContentDecoder(format, password.toUtf8(), storedSize)
    {
    }
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;

    // At most the stored size in total. After a failure nothing more is taken.
    Status feed(const char *data, qint64 size, ByteSink &sink);
    // All stored bytes given; fails when they do not make a complete content.
    Status finish(ByteSink &sink);
    QString message() const { return m_message; }

private:
    Status fail(const QString &message);

    const ContentFormat m_format;
    const QByteArray m_password;
    const qint64 m_storedSize;
    qint64 m_fed = 0;
    PayloadFramer m_framer;
    std::unique_ptr<PayloadDecoder> m_ownDecoder;
    PayloadDecoder *m_decoder = nullptr;
    Status m_status = Status::Ok;
    QString m_message;
};

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, int type,
                         QString *message = nullptr);
QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, int type, QString *message = nullptr);

#endif
