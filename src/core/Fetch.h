#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

// One log download: what the cycle hands to the fetcher and what it gets back.
struct TFetchRequest {
    QString Url;
    QString User;
    QString Pass;         // in clear; never shown or logged
    int TimeoutSrv = 300; // connect time-out in ms; the read time-out is twice this
    QString CAFile;       // extra trusted authorities (PEM); empty: the system's store only
    int TotalMs = 30000;  // bound of the whole download: name lookup, connect, every byte
    QString Key;          // whose log it is (the server slot); a fetcher may keep the log's tail
                          // under it between cycles and ask only for what was appended.
                          // Empty: nothing is kept.
    QString Pin;          // "sha256//<base64>" of the public key the user trusted for this server
                          // (trust on first use): a certificate no authority vouches for is
                          // accepted when its key is this one and it names the host; any
                          // certificate with another key is refused before the request goes
                          // out. Empty: the authorities alone decide.
    QString ClientCert;   // the client certificate with its key: PEM, or PKCS#12 (.p12, .pfx)
    QString ClientCertPass;  // its passphrase, in clear; never shown or logged
    QString Proxy;        // the HTTP proxy for this address ("http://host:port"); empty: none
    QString ProxyUser;    // its login (basic), and password in clear; never shown or logged
    QString ProxyPass;
};

// What kind of failure a download met, for whoever must explain it in other words than the
// error line (the server editor's connection test, the notices).
enum class TFetchFault {
    None,
    NameLookup,   // the server's name is not known
    Refused,      // nothing listens at its port, or it is not reachable
    Timeout,      // no connection, or no answer, in time
    Http,         // the server answered HttpStatus instead of the log
    Untrusted,    // its certificate is one no trusted authority vouches for (PeerCert holds it)
    Certificate,  // its certificate is refused for another reason (name, dates; PeerCert holds it)
    PinMismatch,  // its public key is not the trusted one (PeerCert holds the new certificate)
    ClientCert,   // our client certificate cannot be used (file, passphrase, key)
    Proxy,        // the proxy failed (lookup, connection, its login, or it refused the tunnel)
    Other,
};

// Longest line a download hands over: a longer line keeps its first kMaxLineChars characters.
// Log lines are far shorter; this only bounds what a wrong answer can cost.
constexpr qsizetype kMaxLineChars = 4096;

struct TFetchResult {
    QString Error;     // empty when the download worked, else "Błąd: <url> -> <message>"
    QStringList Plik;  // the complete lines (each ended by a line break); none after a failure.
                       // NUL bytes are padding, skipped wherever they stand: they end neither a
                       // line nor the text. The same lines whether the log came whole or only
                       // its appended part.
    QString Torn;      // the last line when the text did not end with a line break: the agent
                       // is still writing it. Null when the text ended with a break.
    qint64 Size = 0;   // bytes of the text as a whole download gives it (NUL bytes not counted)
    qint64 Breaks = 0;      // line breaks in that text (a CR LF is one), and their bytes;
    qint64 BreakBytes = 0;  // 0 and 0: not known
    QByteArray BreakWidths; // each line's own break in bytes (1 or 2), one per line of Plik; empty:
                            // not known
    qint64 TornBytes = 0;   // bytes of the text that Torn stands for (it may be cut); 0: its size
    qint64 LinesLeftOut = 0;  // where the body held more lines than are kept: the oldest let go
    bool CatchingUp = false;  // with an Error: the server answers, but the log is still coming
                              // in (a large log over a slow link). What came is kept and the next
                              // download goes on from there; the Error says how far it got
                              // ("pobrano 3,2 z 10,0 MB"). No lines until the whole log is in:
                              // the server is not unreachable, its lines are only late.
    TFetchFault Fault = TFetchFault::None;  // with an Error: what kind of failure
    int HttpStatus = 0;     // the status of the last answer, 0 when none came
    QByteArray PeerCert;    // DER of the server's certificate where it was refused

    static TFetchResult Lines(QStringList lines)
    {
        TFetchResult r;
        r.Plik = std::move(lines);
        return r;
    }
    static TFetchResult Failure(QString error)
    {
        TFetchResult r;
        r.Error = std::move(error);
        return r;
    }
};

// The seam through which the cycle downloads: all requests of a cycle at once, results in the
// same order. The network implementation lives in src/net; tests hand in canned texts.
class TLogFetcher {
public:
    // Results in the order of the requests; failure: an error of another kind than a failed
    // download (no memory, say), which the caller raises.
    using Done = std::function<void(std::vector<TFetchResult> results, std::exception_ptr failure)>;

    virtual ~TLogFetcher() = default;
    // Downloads the batch and returns its results: blocks the calling thread.
    virtual std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) = 0;
    // Starts the batch and returns; done is called exactly once, on the calling thread: at once
    // for a fetcher that blocks (this default), or later from that thread's event loop. A fetcher
    // that goes first never calls it.
    virtual void Start(const std::vector<TFetchRequest>& requests, Done done)
    {
        std::vector<TFetchResult> results;
        std::exception_ptr failure;
        try {
            results = FetchAll(requests);
        } catch (...) {
            failure = std::current_exception();
        }
        done(std::move(results), failure);
    }
    // Ends the downloads in flight at once; each gives an error result. Safe to call from any
    // thread and when nothing runs.
    virtual void Cancel() {}
};
