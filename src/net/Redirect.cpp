/*
 * Parses addresses with libcurl's URL API and decides whether a redirect may be followed. NextHop
 * checks the target's scheme against the current hop, but weighs credentials against the first
 * origin, so a chain of hops cannot shift that reference. A refused hop carries its reason in
 * Refusal and leaves Url empty.
 */
#include "Redirect.h"

#include "UrlText.h"

#include <curl/curl.h>


namespace {

struct TCurlUrl {
    TCurlUrl() : Handle(curl_url()) {}
    ~TCurlUrl() { curl_url_cleanup(Handle); }
    // The handle has one owner; a copy would free it twice.
    TCurlUrl(const TCurlUrl&) = delete;
    TCurlUrl& operator=(const TCurlUrl&) = delete;
    CURLU* Handle;
};

QByteArray Part(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text)
        return {};
    // Copied first, because libcurl allocated the text and curl_free must release it.
    QByteArray out(text);
    curl_free(text);
    return out;
}

bool Parse(CURLU* u, const QByteArray& url)
{
    // Unsupported schemes still parse, so that NextHop can name them in its refusal.
    return u && curl_url_set(u, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

TOrigin OriginOfParsed(CURLU* u)
{
    TOrigin o;
    o.Scheme = QString::fromUtf8(Part(u, CURLUPART_SCHEME)).toLower();
    o.Host = QString::fromUtf8(Part(u, CURLUPART_HOST));
    o.Port = Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).toLong();
    o.Valid = !o.Scheme.isEmpty() && !o.Host.isEmpty();
    return o;
}

}  // namespace

TOrigin OriginOf(const QByteArray& url)
{
    TCurlUrl u;
    if (!Parse(u.Handle, url))
        return {};
    return OriginOfParsed(u.Handle);
}

bool IsAddressLiteral(const QString& host)
{
    if (host.startsWith(QLatin1Char('[')))
        return true;
    for (QChar c : host)
        if (!(c.isDigit() || c == QLatin1Char('.')))
            return false;
    return !host.isEmpty();
}

THop NextHop(const TOrigin& first, const TOrigin& current, const QByteArray& target)
{
    THop hop;
    TCurlUrl u;
    if (!Parse(u.Handle, WireBytes(target))) {
        hop.Refusal = QStringLiteral("Redirect to an address that cannot be used");
        return hop;
    }
    hop.Origin = OriginOfParsed(u.Handle);
    const QString& to = hop.Origin.Scheme;
    if (!hop.Origin.Valid || (to != QLatin1String("http") && to != QLatin1String("https"))
        || (current.Scheme == QLatin1String("https") && to != QLatin1String("https"))) {
        hop.Refusal = QStringLiteral("Redirect from %1 to %2 refused").arg(current.Scheme, to.isEmpty() ? QStringLiteral("?") : to);
        return hop;
    }
    curl_url_set(u.Handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.Handle, CURLUPART_PASSWORD, nullptr, 0);
    hop.Url = Part(u.Handle, CURLUPART_URL);
    if (hop.Url.isEmpty()) {
        hop.Refusal = QStringLiteral("Redirect to an address that cannot be used");
        return hop;
    }
    const bool sameHost = first.Valid && hop.Origin.Host.compare(first.Host, Qt::CaseInsensitive) == 0;
    const bool sameOrigin = sameHost && to == first.Scheme && hop.Origin.Port == first.Port;
    hop.Credentials = sameOrigin || (sameHost && to == QLatin1String("https"));
    return hop;
}
