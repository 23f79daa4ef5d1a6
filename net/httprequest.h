#ifndef EVIZAD_HTTPREQUEST_H
#define EVIZAD_HTTPREQUEST_H

#include "net/httpoptions.h"

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

#include <functional>

// The head of a reply (the last one, after redirects) and how the request ended.
struct HttpReply
{
    enum class Outcome {
        Complete,  // the whole body came
        Stopped,   // the head or the sink ended it, or the stop flag did
        Transient, // dropped, stalled or a server error: worth another try
        Fatal,     // refused (4xx, TLS, too many redirects, a bad URL): another try would fail again
    };
    Outcome outcome = Outcome::Fatal;
    long status = 0;
    QByteArray statusText; // "404 Not Found"
    // From Content-Range: the first and last byte sent and the whole size (-1: none, or `*`).
    qint64 rangeFirst = -1;
    qint64 rangeLast = -1;
    qint64 total = -1;
    qint64 contentLength = -1;
    bool acceptsRanges = false;
    QByteArray etag;
    QByteArray lastModified;
    qint64 received = 0; // body bytes given to the sink
    QString error;       // why it failed, in words
};

// One connection to a server, kept open from one request to the next.
// TLS is verified against the system's certificates; redirects are
// followed (http and https only) up to a bound; credentials come from a
// netrc file.
class HttpRequest
{
public:
    static constexpr long MaxRedirects = 10;

    HttpRequest(const QByteArray &url, const HttpOptions &options);
    ~HttpRequest();
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // Called once with the final head, before any body; false ends the transfer.
    using Head = std::function<bool(const HttpReply &)>;
    // The body in pieces; false ends the transfer.
    using Sink = std::function<bool(const char *data, qint64 size)>;

    // Asked now and then, also while nothing comes: true ends the transfer.
    using Stopped = std::function<bool()>;

    // GET bytes `first` to `last` (-1: to the end); `first` -1 asks for the
    // whole file without a range.
    HttpReply get(qint64 first, qint64 last, const Head &head, const Sink &sink, const Stopped &stopped);

private:
    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onBody(char *data, size_t size, size_t count, void *self);
    static int onProgress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    bool passHead();

    const struct CurlLibrary *m_curlApi = nullptr;
    QString m_setupError;
    CURL *m_curl = nullptr;
    const QByteArray m_url;
    const QByteArray m_netrcFile;
    // The request under way.
    HttpReply m_reply;
    bool m_headPassed = false;
    bool m_stoppedByUs = false;
    const Head *m_head = nullptr;
    const Sink *m_sink = nullptr;
    const Stopped *m_stopped = nullptr;
    char m_errorBuffer[256] = {};
};

#endif
