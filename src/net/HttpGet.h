#pragma once

#include "Fetch.h"

#include <QString>
#include <QStringList>

#include <vector>

// Downloads one text file over HTTP or HTTPS with basic credentials and hands back its
// lines, or one line of error text. Set the fields, call GetFile once, read Error and Plik.
//
// The client: the TCP connect may take TimeoutSrv ms; after it, a transfer that receives
// nothing for 2 × TimeoutSrv ms is given up (a TLS handshake counts as such a wait as a
// whole); credentials go with the first request; redirects are followed (https only ever
// to https, credentials never to another host, port or scheme);
// the user agent is a fixed Internet Explorer 7 text and no header of our own is added;
// HTTPS peers are verified against the system's trusted authorities (plus CAFile) and the
// host named in Url, never less. No proxy is used, whatever the environment says.
// The body is decoded in Windows-1250, cut at the first NUL and split at CR LF, CR and LF.
// A body over 64 MiB keeps only its newest 64 MiB, from the first line break in them on.
class THttpGet {
public:
    THttpGet() = default;
    virtual ~THttpGet() = default;

    QString User;
    QString Pass;             // in clear; never part of an error text
    QString Url;
    int TimeoutSrv = 300;     // ms; values below 1 count as 300
    QString CAFile;           // PEM file of extra trusted authorities; empty: the system's only

    // Every failure ends in Error ("Błąd: " + Url without credentials + " -> " + message)
    // with no lines; nothing is thrown for it.
    void GetFile();

    const QStringList& Plik() const { return Response; }
    const QString& Error() const { return BladTxt; }

private:
    QStringList Response;
    QString BladTxt;
};

// All downloads of a cycle at once in one transfer loop, each set up as THttpGet sets up
// its one; the results come back in the order of the requests. A cycle over several
// servers then takes about as long as its slowest server.
class THttpBatch final : public TLogFetcher {
public:
    static constexpr qsizetype kMaxBody = qsizetype(64) * 1024 * 1024;

    // maxBody: how much of a body's end is kept (kMaxBody but in tests).
    explicit THttpBatch(qsizetype maxBody = kMaxBody) : MaxBody(maxBody) {}

    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override;

private:
    qsizetype MaxBody;
};

// The lines of a downloaded body: Windows-1250, cut at the first NUL, split at CR LF, CR
// and LF, no empty line for a final break.
QStringList DecodeLines(const char* data, qsizetype size);
