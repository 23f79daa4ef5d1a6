/*
 * Decodes an entry's stored bytes piece by piece into a sink. Plain content goes straight through;
 * other content is cut by the framer into begin, bytes and end events, which drive a payload
 * decoder. The first status other than Ok is kept, and later calls of feed() and finish() return
 * it unchanged. The whole-buffer functions at the end run the same decoder once over all the data.
 */
#include "codec/contentdecoder.h"

#include "codec/payloaddecoder.h"

ContentDecoder::ContentDecoder(const ContentFormat &format, const QByteArray &password,
                               qint64 storedSize)
    : m_format(format), m_password(password), m_storedSize(storedSize),
      m_framer(format.framing, storedSize)
{
}

// m_ownDecoder stays empty, so the borrowed decoder is not deleted here, and no password is
// needed.
ContentDecoder::ContentDecoder(const ContentFormat &format, PayloadDecoder &payloads,
                               qint64 storedSize)
    : m_format(format), m_storedSize(storedSize), m_framer(format.framing, storedSize),
      m_decoder(&payloads)
{
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Status ContentDecoder::fail(const QString &message)
{
    m_status = Status::Failed;
    m_message = message;
    return m_status;
}

ContentDecoder::Status ContentDecoder::feed(const char *data, qint64 size, ByteSink &sink)
{
    if (m_status != Status::Ok)
        return m_status;
    // Tested before anything is decoded, so none of a piece that is too long reaches the sink.
    // With 100 bytes stored and 90 fed, a piece of 11 fails, as only 10 remain. Subtracting avoids
    // an overflow in m_fed + size.
    if (size > m_storedSize - m_fed)
        return fail(QStringLiteral("More content than the entry holds"));
    m_fed += size;
    if (m_format.framing == ContentFormat::Plain) {
        if (size > 0 && !sink.write(data, size))
            m_status = Status::SinkFailed;
        return m_status;
    }
    // Made at the first piece that needs it: plain content never pays for a decoder.
    if (!m_decoder) {
        m_ownDecoder = std::make_unique<PayloadDecoder>(m_format, m_password);
        m_decoder = m_ownDecoder.get();
    }
    m_framer.setInput(data, size);
    PayloadFramer::Event event;
    // One piece may hold several payloads or only part of one, so events are taken until the
    // framer has no more. A status other than Ok ends the loop at once.
    while (m_status == Status::Ok && m_framer.next(event)) {
        switch (event.type) {
        case PayloadFramer::Event::Begin:
            if (!m_decoder->begin(event.payloadSize, sink))
                m_status = m_decoder->status();
            break;
        case PayloadFramer::Event::Bytes:
            if (!m_decoder->feed(event.data, event.size))
                m_status = m_decoder->status();
            break;
        case PayloadFramer::Event::End:
            m_status = m_decoder->end();
            break;
        case PayloadFramer::Event::Failed:
            return fail(m_framer.message());
        }
        // Only Failed brings a message along; a sink that refused or missing memory is told by the
        // status alone.
        if (m_status == Status::Failed)
            m_message = m_decoder->message();
    }
    return m_status;
}

ContentDecoder::Status ContentDecoder::finish(ByteSink &sink)
{
    Q_UNUSED(sink)
    if (m_status != Status::Ok)
        return m_status;
    if (m_fed < m_storedSize)
        return fail(QStringLiteral("Content ends early"));
    if (m_format.framing == ContentFormat::Plain)
        return m_status;
    // All bytes are there, but they may still stop inside a payload; an event from the framer here
    // means just that kind of failure.
    PayloadFramer::Event event;
    if (m_framer.finish(event))
        return fail(m_framer.message());
    return m_status;
}

namespace {

QByteArray decodeWhole(const ContentFormat &format, const QByteArray &data,
                       const QByteArray &password, QString *message)
{
    if (message)
        message->clear();
    if (format.framing == ContentFormat::Plain)
        return data;
    QByteArray result;
    ByteArraySink sink(result);
    ContentDecoder decoder(format, password, data.size());
    // What was decoded before a failure is dropped. An empty result can also be valid empty
    // content, so a caller tells the two apart by `message`. When the sink is full, its own text
    // is used, since the decoder has none for that.
    if (decoder.feed(data.constData(), data.size(), sink) != DecodeStatus::Ok
        || decoder.finish(sink) != DecodeStatus::Ok) {
        if (message)
            *message = sink.isFull() ? ByteArraySink::fullMessage() : decoder.message();
        return QByteArray();
    }
    return result;
}

} // namespace

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, int type,
                         QString *message)
{
    return decodeWhole(ContentFormat::forContent(name, compressed, type), data, QByteArray(),
                       message);
}

QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, int type, QString *message)
{
    // An empty password still selects the encrypted-content rules, but tells them that no password
    // was given.
    return decodeWhole(
        ContentFormat::forEncryptedContent(name, compressed, !password.isEmpty(), type), data,
        password.toUtf8(), message);
}
