#pragma once

#include <QByteArray>
#include <QString>

// Scheme, host and port of an address (the port filled in from the scheme when absent).
struct TOrigin {
    bool Valid = false;
    QString Scheme;  // lower case
    QString Host;    // as written; an IPv6 literal with its brackets
    long Port = 0;
};

TOrigin OriginOf(const QByteArray& url);

// Whether a host is a literal address, which needs no name lookup.
bool IsAddressLiteral(const QString& host);

// One hop of a redirect chain, decided before it is taken.
struct THop {
    QByteArray Url;            // as sent: user-info never goes along
    TOrigin Origin;
    bool Credentials = false;  // the download's credentials go with this hop
    QString Refusal;           // not empty: the redirect is not followed; the failure's text
};

// The hop from `current` to `target` (an absolute address as the client resolved the
// Location) of a download whose credentials belong to `first`. Credentials go along to
// the first host name when scheme and port stay, or when the target is https (an upgrade
// of a plain address, say); never to another host. Once on https, never back to http;
// no scheme but http and https.
THop NextHop(const TOrigin& first, const TOrigin& current, const QByteArray& target);
