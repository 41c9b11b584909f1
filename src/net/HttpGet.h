#pragma once

#include "Fetch.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// Downloads one text file over HTTP or HTTPS with basic credentials and hands back its
// lines, or one line of error text. Set the fields, call GetFile once, read Error and Plik.
//
// The client: the TCP connect may take TimeoutSrv ms, counted from the moment the socket
// opens (the name lookup does not count); after it, a transfer that receives nothing for
// 2 × TimeoutSrv ms is given up (a TLS handshake counts as such a wait as a whole). The
// whole download, name lookup included, ends at TotalMs. Credentials go with the first
// request; redirects are followed hop by hop (https only ever to https; credentials only
// to the same host name, and there only with the same scheme and port or to https);
// 3xx answers that are not followed and every other status outside 2xx are failures.
// The user agent is a fixed Internet Explorer 7 text; the only header of our own is
// "Accept-Encoding: gzip, deflate", and such answers are decoded. HTTPS peers are
// verified against the system's trusted authorities (plus CAFile) and the host named in
// the address, never less (a batch's request may add a pinned key: see TFetchRequest::Pin).
// No proxy is used, whatever the environment says (a batch's request may name one).
// (A batch that keeps logs between downloads asks for what is new in them with a Range
// header and "Accept-Encoding: identity" instead: see TLogReceiver in KeptLog.h.)
// The body is decoded in Windows-1250 and split at CR LF, CR and LF; NUL bytes are padding
// (a preallocated log, a log truncated under its writer) and are skipped wherever they
// stand. A line keeps its first kMaxLineChars characters. A text over 64 MiB keeps only its
// newest 64 MiB, from the first line break in them on.
class THttpGet {
public:
    THttpGet() = default;
    virtual ~THttpGet() = default;

    QString User;
    QString Pass;             // in clear; never part of an error text
    QString Url;
    int TimeoutSrv = 300;     // ms; values below 1 count as 300
    QString CAFile;           // PEM file of extra trusted authorities; empty: the system's only
    int TotalMs = 30000;      // bound of the whole download; values below 1 count as 30000

    // Every failure ends in Error ("Błąd: " + Url without credentials + " -> " + message)
    // with no lines; nothing is thrown for it.
    void GetFile();

    const QStringList& Plik() const { return Response; }  // the complete lines
    const QString& Torn() const { return Ostatnia; }      // a last line without a break, or null
    qint64 Size() const { return Rozmiar; }                // bytes of the text (NULs not counted)
    const QString& Error() const { return BladTxt; }

private:
    QStringList Response;
    QString Ostatnia;
    qint64 Rozmiar = 0;
    QString BladTxt;
};

// All downloads of a cycle at once in one transfer loop, each set up as THttpGet sets up
// its one; the results come back in the order of the requests. A cycle over several
// servers then takes about as long as its slowest server.
//
// FetchAll runs the loop on the calling thread. Start, called on the thread of a
// QCoreApplication, runs it on a worker thread and returns at once; the results come back as a
// queued call on that thread, so the window never waits for the network. Batches never overlap:
// one started while another runs begins when that one ends. Cancel ends every batch in flight
// ("Interrupted" errors for what had not finished); a fetcher that goes delivers nothing more.
// Start elsewhere runs the loop on the calling thread.
//
// One batch leaves to the next: open connections (as far as the servers keep them) and TLS
// sessions, one certificate store, and, per request Key, the downloaded log, so that the
// next download of it asks only for what is new (see TLogReceiver in KeptLog.h) and decodes
// only that. The lines are those a whole download would give; a large log that a batch
// cannot get whole within its bound comes in over several batches (CatchingUp), its lines
// once all of it is in.
class THttpBatch final : public TLogFetcher {
public:
    static constexpr qsizetype kMaxBody = qsizetype(64) * 1024 * 1024;
    static constexpr qsizetype kOverlap = 4096;

    // maxBody: how much of a body's end is kept; overlap: how many kept last bytes a range
    // answer must repeat (both as given but in tests).
    explicit THttpBatch(qsizetype maxBody = kMaxBody, qsizetype overlap = kOverlap);
    ~THttpBatch() override;
    THttpBatch(const THttpBatch&) = delete;
    THttpBatch& operator=(const THttpBatch&) = delete;

    std::vector<TFetchResult> FetchAll(const std::vector<TFetchRequest>& requests) override;
    void Start(const std::vector<TFetchRequest>& requests, Done done) override;
    void Cancel() override;

private:
    struct TShared;
    struct TJob;
    void Deliver(TJob* job);

    std::shared_ptr<TShared> Shared;           // shared with the workers, which may outlive a call
    std::vector<std::unique_ptr<TJob>> Jobs;   // started by Start, not yet delivered
    std::unique_ptr<QObject> Context;          // delivers their ends on the application's thread
};

// The lines of a downloaded body: Windows-1250, NUL bytes skipped, split at CR LF, CR and
// LF, no empty line for a final break; a last line without a break comes last.
QStringList DecodeLines(const char* data, qsizetype size);
