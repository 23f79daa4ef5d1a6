#ifndef EVIZAD_HTTPURL_H
#define EVIZAD_HTTPURL_H

#include <QByteArray>

// An archive argument that names a backup on a web server. Credentials
// never come from the command line, where any user's process list shows
// them: a URL that carries them is refused, and nothing printed repeats them.
namespace HttpUrl {

// Whether `argument` is an http:// or https:// URL (the scheme in any case).
bool isUrl(const QByteArray &argument);
// Whether it holds a user name or password before the host.
bool hasCredentials(const QByteArray &url);
// The URL as it may be shown: without what stands before an `@` in its authority.
QByteArray shown(const QByteArray &url);

} // namespace HttpUrl

#endif
