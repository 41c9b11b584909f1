// A download address taken apart (SplitUrl, ErrorText) and the hops of its redirects (NextHop).
//
// Input: lines. The first is the address (UTF-8; "http://" goes before it unless it starts with
// "http://" or "https://", as the cycle writes the scheme before the configured host); each
// further line is the Location of a redirect, resolved against the hop before it as the client
// resolves it.
//
// Properties: the address as sent carries no user-info; the shown address and an error text
// never hold the password (where it is not also part of the address's host or path); a hop is
// http or https, and once on https never back to http; the credentials go only to the first
// host (with its scheme and port, or over https); the address a hop sends reaches the origin the
// hop was decided on, without user-info.

#include "FuzzCheck.h"
#include "Redirect.h"
#include "UrlText.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QByteArrayList>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

using TUrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

TUrlHandle NewUrl()
{
    return TUrlHandle(curl_url(), &curl_url_cleanup);
}

bool HasPart(CURLU* u, CURLUPart part)
{
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &text, 0);
    curl_free(text);
    return rc == CURLUE_OK;
}

// The address as the client would send it, parsed the way the program parses addresses.
TUrlHandle ParsedAsSent(const QByteArray& url)
{
    TUrlHandle u = NewUrl();
    if (curl_url_set(u.get(), CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return TUrlHandle(nullptr, &curl_url_cleanup);
    return u;
}

// A Location resolved against the address of the hop that got it, as the client does before
// it hands the target over; the Location itself when it cannot be.
QByteArray Resolved(const QByteArray& current, const QByteArray& location)
{
    TUrlHandle u = ParsedAsSent(current);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, location.constData(),
                           CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE)
                  != CURLUE_OK)
        return location;
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return location;
    const QByteArray out(text);
    curl_free(text);
    return out;
}

bool SameHost(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

void CheckSplit(const QString& url, const TUrlParts& p)
{
    if (const TUrlHandle sent = ParsedAsSent(p.Wire)) {
        FUZZ_REQUIRE(!HasPart(sent.get(), CURLUPART_USER) && !HasPart(sent.get(), CURLUPART_PASSWORD),
                     "the address as sent carries user-info: " + QString::fromLatin1(p.Wire) + " of " + Shown(url));
    }
    if (!p.HasUserInfo) {
        FUZZ_REQUIRE(p.Shown == url, "an address without user-info shown as " + Shown(p.Shown));
        return;
    }
    const qsizetype scheme = url.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    FUZZ_REQUIRE(p.Shown.startsWith(url.left(start) + QStringLiteral("***")), "shown as " + Shown(p.Shown));
    // What the address holds besides its user-info: shown as it stands.
    const QString rest = url.left(start) + p.Shown.mid(start + 3);
    const qsizetype at = url.size() - (p.Shown.size() - start - 3);
    const QString info = url.mid(start, at - start);  // the '@' stands at `at`
    const qsizetype colon = info.indexOf(u':');
    const QString rawPass = colon < 0 ? QString() : info.mid(colon + 1);
    // Pieces shorter than three characters are left alone on purpose (they cannot be told from
    // ordinary words); so is a password that the host or the path holds as well.
    const QString wire = QString::fromUtf8(p.Wire);
    for (const QString& pass : {p.Pass, rawPass}) {
        if (pass.size() < 3 || rest.contains(pass) || wire.contains(pass))
            continue;
        FUZZ_REQUIRE(!p.Shown.contains(pass), "the shown address " + Shown(p.Shown) + " holds the password " + Shown(pass));
        // An error text that quotes the address, its parts and the password itself.
        const QString message = "Could not connect to " + url + " (" + p.User + ":" + p.Pass + ", " + info + ", " + wire + ")";
        const QString text = ErrorText(p, message);
        FUZZ_REQUIRE(!text.contains(pass), "the error text " + Shown(text) + " holds the password " + Shown(pass));
    }
}

void CheckHops(const TUrlParts& p, const QByteArrayList& locations)
{
    const TOrigin first = OriginOf(p.Wire);
    TOrigin current = first;
    QByteArray currentUrl = p.Wire;
    bool secure = first.Scheme == QLatin1String("https");
    for (const QByteArray& location : locations) {
        const QByteArray target = Resolved(currentUrl, location);
        const THop hop = NextHop(first, current, target);
        if (!hop.Refusal.isEmpty())
            return;
        const QString what = "hop from " + QString::fromLatin1(currentUrl) + " to " + Shown(QString::fromLatin1(target))
                             + " sent as " + QString::fromLatin1(hop.Url);
        const QString& scheme = hop.Origin.Scheme;
        FUZZ_REQUIRE(scheme == QLatin1String("http") || scheme == QLatin1String("https"), "a scheme taken: " + what);
        FUZZ_REQUIRE(!secure || scheme == QLatin1String("https"), "back to http after https: " + what);
        secure = secure || scheme == QLatin1String("https");

        // The address sent is the one decided on, without user-info. One the client cannot
        // parse (a host with a control character, which the parser decodes from %7F) is not
        // sent at all: the hop fails there.
        const TUrlHandle sent = ParsedAsSent(hop.Url);
        if (!sent)
            return;
        FUZZ_REQUIRE(!HasPart(sent.get(), CURLUPART_USER) && !HasPart(sent.get(), CURLUPART_PASSWORD),
                     "user-info sent along: " + what);
        const TOrigin reached = OriginOf(hop.Url);
        FUZZ_REQUIRE(reached.Valid && reached.Scheme == hop.Origin.Scheme && reached.Host == hop.Origin.Host
                         && reached.Port == hop.Origin.Port,
                     "the address sent reaches " + reached.Scheme + "://" + reached.Host + ":" + QString::number(reached.Port)
                         + ", decided for " + hop.Origin.Host + ":" + QString::number(hop.Origin.Port) + ": " + what);

        if (hop.Credentials) {
            FUZZ_REQUIRE(first.Valid && SameHost(hop.Origin.Host, first.Host) && SameHost(reached.Host, first.Host),
                         "credentials to another host than " + first.Host + ": " + what);
            FUZZ_REQUIRE(scheme == QLatin1String("https") || (scheme == first.Scheme && hop.Origin.Port == first.Port),
                         "credentials over another scheme or port than " + first.Scheme + ":" + QString::number(first.Port)
                             + ": " + what);
        }
        current = hop.Origin;
        currentUrl = hop.Url;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArrayList lines = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).split('\n');
    if (lines.size() > 9)
        lines = lines.mid(0, 9);
    // The cycle writes the scheme before the configured host: an address always starts with it.
    QString url = QString::fromUtf8(lines.takeFirst());
    if (!url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
        && !url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        url.prepend(QStringLiteral("http://"));
    const TUrlParts parts = SplitUrl(url);
    CheckSplit(url, parts);
    CheckHops(parts, lines);
    return 0;
}
