/*
 * Runs blocking HTTP GETs on one libcurl handle that is set up once and reused. get() resets the
 * state of the request, then easyPerform calls back on the same thread: onHeader fills m_reply
 * line by line, onBody shows the finished head to the caller and feeds the body to the sink,
 * onProgress polls for a stop. From the curl code, the status and m_stoppedByUs, get() then picks
 * the outcome. The callbacks use pointers borrowed from get()'s arguments, so one object serves
 * one get() at a time.
 */
#include "net/httprequest.h"

#include "net/curllibrary.h"

namespace {

// Null when the line is some other header, which is what onHeader tests. `name` must be lower
// case, since only the line's side is lowered.
QByteArray headerValue(const QByteArray &line, const char *name)
{
    const int colon = line.indexOf(':');
    if (colon < 0 || line.left(colon).trimmed().toLower() != name)
        return QByteArray();
    return line.mid(colon + 1).trimmed();
}

// "bytes FIRST-LAST/TOTAL", TOTAL possibly `*`.
void parseContentRange(const QByteArray &value, HttpReply &reply)
{
    if (!value.toLower().startsWith("bytes "))
        return;
    const QByteArray rangeText = value.mid(6).trimmed();
    if (rangeText.startsWith("*/")) {
        // A range the file cannot give (416): only its size.
        bool ok = false;
        const qint64 total = rangeText.mid(2).toLongLong(&ok);
        reply.total = ok && total >= 0 ? total : -1;
        return;
    }
    // "bytes 100-199/1000" has become "100-199/1000" here: dash 3, slash 7, so first 100, last 199
    // and total 1000.
    const int dash = rangeText.indexOf('-');
    const int slash = rangeText.indexOf('/');
    if (dash <= 0 || slash <= dash)
        return;
    bool firstOk = false;
    bool lastOk = false;
    const qint64 first = rangeText.left(dash).toLongLong(&firstOk);
    const qint64 last = rangeText.mid(dash + 1, slash - dash - 1).toLongLong(&lastOk);
    if (!firstOk || !lastOk || first < 0 || last < first)
        return;
    reply.rangeFirst = first;
    reply.rangeLast = last;
    bool totalOk = false;
    const qint64 total = rangeText.mid(slash + 1).toLongLong(&totalOk);
    // A `*` fails to parse and a total not above `last` contradicts the range; both leave -1 while
    // the range itself is kept.
    reply.total = totalOk && total > last ? total : -1;
}

// Failures that another try may not meet: the network or the server's load.
bool transient(CURLcode code)
{
    // What is not listed, such as a failed certificate check or too many redirects, becomes Fatal
    // in get().
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

} // namespace

// A failed setup leaves m_curl null and the reason in m_setupError; get() then hands that out
// instead of a transfer.
HttpRequest::HttpRequest(const QByteArray &url, const HttpOptions &options)
    : m_url(url), m_netrcFile(options.netrcFile)
{
    m_curlApi = CurlLibrary::get(m_setupError);
    if (!m_curlApi)
        return;
    m_curl = m_curlApi->easyInit();
    if (!m_curl) {
        m_setupError = QStringLiteral("Unable to start a transfer");
        return;
    }
    // These options stay on the handle for its life; get() changes only the range. The whole
    // transfer has no time limit, but one that stays under 1 byte per second for timeoutSeconds
    // ends as a timeout, which counts as transient. NOPROGRESS must be 0 or onProgress is never
    // called.
    const auto set = m_curlApi->easySetopt;
    set(m_curl, CURLOPT_URL, m_url.constData());
    set(m_curl, CURLOPT_NOSIGNAL, 1L);
    set(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
    set(m_curl, CURLOPT_MAXREDIRS, MaxRedirects);
    // The backup's own bytes: a server's compression would make ranges of another file.
    set(m_curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(m_curl, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
    if (!m_netrcFile.isEmpty())
        set(m_curl, CURLOPT_NETRC_FILE, m_netrcFile.constData());
    set(m_curl, CURLOPT_CONNECTTIMEOUT, long(options.timeoutSeconds));
    set(m_curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(m_curl, CURLOPT_LOW_SPEED_TIME, long(options.timeoutSeconds));
    set(m_curl, CURLOPT_USERAGENT, "evizad");
    set(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
    set(m_curl, CURLOPT_HEADERFUNCTION, &HttpRequest::onHeader);
    set(m_curl, CURLOPT_HEADERDATA, this);
    set(m_curl, CURLOPT_WRITEFUNCTION, &HttpRequest::onBody);
    set(m_curl, CURLOPT_WRITEDATA, this);
    set(m_curl, CURLOPT_XFERINFOFUNCTION, &HttpRequest::onProgress);
    set(m_curl, CURLOPT_XFERINFODATA, this);
    set(m_curl, CURLOPT_NOPROGRESS, 0L);
}

HttpRequest::~HttpRequest()
{
    if (m_curl)
        m_curlApi->easyCleanup(m_curl);
}

HttpReply HttpRequest::get(qint64 first, qint64 last, const Head &head, const Sink &sink, const Stopped &stopped)
{
    m_reply = HttpReply();
    m_headPassed = false;
    m_stoppedByUs = false;
    m_head = &head;
    m_sink = &sink;
    m_stopped = &stopped;
    m_errorBuffer[0] = '\0';
    if (!m_curl) {
        m_reply.error = m_setupError;
        return m_reply;
    }
    // 0 and 65535 give "0-65535", 500 and -1 give "500-". A negative `first` gives an empty range,
    // and the null passed for it clears what an earlier get() left on the handle.
    const QByteArray range = first < 0 ? QByteArray()
                                       : QByteArray::number(first) + '-' + (last < 0 ? QByteArray() : QByteArray::number(last));
    m_curlApi->easySetopt(m_curl, CURLOPT_RANGE, range.isEmpty() ? nullptr : range.constData());
    const CURLcode code = m_curlApi->easyPerform(m_curl);
    long status = 0;
    m_curlApi->easyGetinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    m_reply.status = status;
    // passHead() may set m_stoppedByUs, so this has to come before the test below.
    if (code == CURLE_OK && !m_headPassed)
        passHead(); // a reply without a body
    // Tested first: a callback that ends the transfer also makes easyPerform return an error,
    // which would otherwise read as Fatal.
    if (m_stoppedByUs) {
        m_reply.outcome = HttpReply::Outcome::Stopped;
    } else if (code != CURLE_OK) {
        m_reply.outcome = transient(code) ? HttpReply::Outcome::Transient : HttpReply::Outcome::Fatal;
        m_reply.error = QString::fromUtf8(m_errorBuffer[0] ? m_errorBuffer : m_curlApi->easyStrerror(code));
    } else if (status >= 500) {
        m_reply.outcome = HttpReply::Outcome::Transient;
        m_reply.error = QStringLiteral("the server answered ") + QString::fromLatin1(m_reply.statusText);
    } else if (status >= 300) {
        // 3xx here: a redirect without a place to go.
        m_reply.outcome = HttpReply::Outcome::Fatal;
        m_reply.error = QStringLiteral("the server answered ") + QString::fromLatin1(m_reply.statusText);
    } else {
        m_reply.outcome = HttpReply::Outcome::Complete;
    }
    m_head = nullptr;
    m_sink = nullptr;
    m_stopped = nullptr;
    return m_reply;
}

// Each head of a redirect chain starts with its status line; only the last
// one counts, and that is known once the body starts.
size_t HttpRequest::onHeader(char *data, size_t size, size_t count, void *self)
{
    auto *request = static_cast<HttpRequest *>(self);
    HttpReply &reply = request->m_reply;
    const QByteArray line = QByteArray(data, int(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        // Starting over drops the ETag, range and sizes of a redirect, so they can't pass for the
        // final file's.
        const qint64 received = reply.received;
        reply = HttpReply();
        reply.received = received;
        const int space = line.indexOf(' ');
        // "HTTP/1.1 404 Not Found" gives "404 Not Found", and its first three characters the
        // status 404.
        reply.statusText = space < 0 ? line : line.mid(space + 1);
        reply.status = reply.statusText.left(3).toLong();
        return size * count;
    }
    QByteArray value;
    if (!(value = headerValue(line, "content-range")).isNull())
        parseContentRange(value, reply);
    else if (!(value = headerValue(line, "content-length")).isNull())
        reply.contentLength = value.toLongLong();
    else if (!(value = headerValue(line, "accept-ranges")).isNull())
        reply.acceptsRanges = value.toLower() == "bytes";
    else if (!(value = headerValue(line, "etag")).isNull())
        reply.etag = value;
    else if (!(value = headerValue(line, "last-modified")).isNull())
        reply.lastModified = value;
    return size * count;
}

// Runs at most once per get(), from onBody or, without a body, from get() itself. False means that
// the caller refused the head; an empty Head accepts any.
bool HttpRequest::passHead()
{
    m_headPassed = true;
    // Error pages are no part of the file: the status tells the caller.
    if (m_reply.status >= 300)
        return true;
    if (*m_head && !(*m_head)(m_reply)) {
        m_stoppedByUs = true;
        return false;
    }
    return true;
}

size_t HttpRequest::onBody(char *data, size_t size, size_t count, void *self)
{
    auto *request = static_cast<HttpRequest *>(self);
    const size_t bytes = size * count;
    // Taking fewer bytes than offered makes curl abort the transfer, so 0 is how a refusal ends
    // it.
    if (!request->m_headPassed && !request->passHead())
        return 0;
    if (request->m_reply.status >= 300)
        return bytes; // an error page is read and dropped
    if (*request->m_sink && !(*request->m_sink)(data, qint64(bytes))) {
        request->m_stoppedByUs = true;
        return 0;
    }
    request->m_reply.received += qint64(bytes);
    return bytes;
}

int HttpRequest::onProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *request = static_cast<HttpRequest *>(self);
    if (*request->m_stopped && (*request->m_stopped)()) {
        request->m_stoppedByUs = true;
        return 1;
    }
    return 0;
}
