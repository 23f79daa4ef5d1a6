#ifndef EVIZAD_HTTPOPTIONS_H
#define EVIZAD_HTTPOPTIONS_H

#include <QByteArray>

// How a backup on a web server is read.
struct HttpOptions
{
    int connections = 4;     // requests in flight at once ahead of the reader
    int retries = 5;         // further tries of one range after a drop, a stall or a server error
    int timeoutSeconds = 30; // a connection that gives nothing this long has stalled
    int backoffMs = 500;     // the wait before the first retry, doubled before each next one
    QByteArray netrcFile;    // credentials by host; empty: ~/.netrc when there is one
};

#endif
