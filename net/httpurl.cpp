#include "net/httpurl.h"

namespace {

// Where the authority ends and its user part, if any, ends.
struct Authority
{
    int begin = -1; // past "://"
    int end = -1;   // the first '/', '?' or '#' after it, or the end
    int at = -1;    // the last '@' within it, or -1
};

Authority authorityOf(const QByteArray &url)
{
    Authority authority;
    const int scheme = url.indexOf("://");
    if (scheme < 0)
        return authority;
    authority.begin = scheme + 3;
    authority.end = int(url.size());
    for (int i = authority.begin; i < url.size(); ++i) {
        const char c = url.at(i);
        if (c == '/' || c == '?' || c == '#') {
            authority.end = i;
            break;
        }
        if (c == '@')
            authority.at = i;
    }
    return authority;
}

} // namespace

namespace HttpUrl {

bool isUrl(const QByteArray &argument)
{
    const QByteArray lower = argument.left(8).toLower();
    return lower.startsWith("http://") || lower.startsWith("https://");
}

bool hasCredentials(const QByteArray &url)
{
    return authorityOf(url).at >= 0;
}

QByteArray shown(const QByteArray &url)
{
    const Authority authority = authorityOf(url);
    if (authority.at < 0)
        return url;
    return url.left(authority.begin) + url.mid(authority.at + 1);
}

} // namespace HttpUrl
