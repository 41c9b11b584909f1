#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// One log download: what the cycle hands to the fetcher and what it gets back.
struct TFetchRequest {
    QString Url;
    QString User;
    QString Pass;         // in clear; never shown or logged
    int TimeoutSrv = 300; // connect time-out in ms; the read time-out is twice this
    QString CAFile;       // extra trusted authorities (PEM); empty: the system's store only
};

struct TFetchResult {
    QString Error;     // empty when the download worked, else "Błąd: <url> -> <message>"
    QStringList Plik;  // the downloaded lines; none after a failure
};

// The seam through which the cycle downloads: all requests of a cycle at once, results in the
// same order. The network implementation lives in src/net; tests hand in canned texts.
class TLogFetcher {
public:
    virtual ~TLogFetcher() = default;
    virtual std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) = 0;
};
