#pragma once

#include "Fetch.h"
#include "LineSink.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

// What downloads of a log leave for the next download of the same log (the request's Key
// names whose log it is), so that the next one asks only for what is new and decodes only
// that. Positions are byte offsets in the file as the server stores it.
struct TKeptLog {
    QString Url;            // the address and user it was downloaded for
    QString User;
    qint64 Raw = 0;         // bytes of the file read so far, from its start
    qint64 TextEnd = 0;     // where its text ends: the bytes from here to Raw were NUL padding
    qint64 Total = -1;      // the file's size as the last answer gave it; -1: not known
    bool Complete = false;  // read to the file's end; else a download cut short, which the next
                            // download goes on with from Raw
    QByteArray RawTail;     // the last overlap bytes before Raw (fewer in a shorter file)
    QByteArray TextTail;    // the last overlap bytes before TextEnd
    QByteArray ETag;        // validators of the last answer that brought bytes of it, when the
    QByteArray LastModified;  // server sent them (the ETag without a weak "W/")
    TLineSink Lines;        // the text decoded, standing at its end
};

class TKeptLogs {
public:
    // overlap: how many of the kept last bytes a range answer must repeat (at least 1);
    // limit: the newest bytes of a text that count (as for TLineSink).
    TKeptLogs(qsizetype overlap, qint64 limit);

    qsizetype Overlap() const { return overlap_; }
    qint64 Limit() const { return limit_; }

    // The log kept under `key` when it was downloaded from `url` for `user`; what is kept
    // under that key for another address or user is let go.
    TKeptLog* Find(const QString& key, const QString& url, const QString& user);
    TKeptLog* Keep(const QString& key, TKeptLog log);
    void Forget(const QString& key);
    // Lets go of every log whose key is not among `keys`.
    void KeepOnly(const QStringList& keys);
    qsizetype Count() const { return qsizetype(logs_.size()); }

    // A server that answered a range request with the whole file (200) is asked for whole
    // logs only from then on, until the key's address changes. Kept apart from the logs:
    // a batch that leaves the key out does not make it forget.
    bool NoRanges(const QString& key, const QString& url);
    void MarkNoRanges(const QString& key, const QString& url);

private:
    qsizetype overlap_;
    qint64 limit_;
    std::map<QString, TKeptLog> logs_;
    std::map<QString, QString> noRanges_;  // key -> the address that ignored a range
};

// A Content-Range value: "bytes <first>-<last>/<total>", the total "*" when not known.
struct TContentRange {
    bool Valid = false;
    qint64 First = -1;
    qint64 Last = -1;
    qint64 Total = -1;  // -1: not known
};
TContentRange ParseContentRange(QByteArrayView value);

// The last `size` bytes of a stream of chunks.
class TTailBytes {
public:
    explicit TTailBytes(qsizetype size, QByteArray start = {}) : size_(size), bytes_(std::move(start)) {}
    void Add(const char* p, qsizetype n);
    QByteArray Bytes() const { return bytes_.size() > size_ ? bytes_.right(size_) : bytes_; }

private:
    qsizetype size_;
    QByteArray bytes_;
};

// "pobrano 3,2 z 10,0 MB": how much of a log has come, and of how much (total < 0: not known).
QString ProgressText(qint64 received, qint64 total);

// One download of a log, as its answers come in; a download may take several requests of one
// batch (a range, the rest of a range that stopped short, the whole log).
//
// With a log kept for the same key, address and user, the request asks for the bytes from
// where its text ends, less the overlap (a log read only in part: from where it was cut, unless
// that was in the padding after its text), so that text written into a preallocated log's NUL
// padding is seen. A 206 answer counts only
// for what it really carries: it must start at that byte, not be compressed, name a file at
// least as long as the text known, repeat the kept overlap byte for byte, and carry no more
// than its Content-Range says. Then exactly the bytes received go on from the kept lines.
// When it stops short of the file's end (a server that caps its ranges, a body cut short,
// a connection closed before the range's end) the rest is asked for at once, a bounded
// number of times, and else the whole log. A 206 of an unchanged size whose validators
// (ETag, Last-Modified) changed is a log rewritten in place: the whole log is asked for.
// Anything else (416: the log is shorter than before; an error status; another start; a
// compressed part; an overlap that differs: a new, truncated or rewritten log; a body longer
// than its range; a total below the range's end) asks for the whole log at once, and what
// was kept is forgotten.
//
// A 200 answer to a range request means the server does not do ranges at that address: it is
// not asked for one again (see TKeptLogs::NoRanges). The answer is used as the whole log when
// it holds the kept bytes where they were; else (a front end's page that refuses the range,
// a new log) a plain request for the whole log follows at once.
//
// A padded log is asked for from where its text ends; once a range answer has brought
// kPaddingRun NUL bytes after text, the rest of the file counts as the padding it was and the
// answer is not read further: a writer fills its padding from the front, and a preallocated
// log may be far larger than its text. (A whole download reads everything: a log truncated
// under its writer starts with NULs before its text.)
//
// A download that is cut (the batch's time bound, a connection closed or silent in the body)
// keeps the bytes it received. When it could not reach the file's end in its batch it is a
// failure that says how far it got (CatchingUp), and the next download goes on from there,
// so that a large log over a slow link gets in after a few batches; its lines come only
// once the whole file has been read. Without a key nothing is kept and a cut download is a
// plain failure.
class TLogReceiver {
public:
    static constexpr int kMaxFollowUps = 8;       // requests for the rest of a short answer
    static constexpr qsizetype kFollowUpOverlap = 512;  // bytes such a request repeats at most
    static constexpr qint64 kPaddingRun = 64 * 1024;

    // kept: null when nothing is kept (an empty key, too).
    TLogReceiver(TKeptLogs* kept, const TFetchRequest& request, qint64 limit);

    // The first byte to ask for; -1: the whole log.
    qint64 RangeFrom() const { return from_; }

    void BeginAnswer();                          // an answer begins: a request, a redirect hop
    void Header(const char* line, qsizetype n);  // each line of its head, the status line first
    // A chunk of its body. false: this answer cannot be used; it is stopped.
    bool Body(const char* p, qsizetype n);

    enum class Next {
        Done,      // Result() holds the log
        AskRange,  // ask again for RangeFrom() (the rest of the log)
        AskWhole,  // ask again for the whole log
        Failed,    // the download failed; CatchingUp() says whether it came in part
    };
    // The answer has ended (not a redirect): transferOk when the client saw it whole, mayGoOn
    // when the batch has time for another request of this download.
    Next AnswerEnded(bool transferOk, bool mayGoOn);

    TFetchResult Result();
    // After Failed: part of the log came and the next download goes on from there.
    bool CatchingUp() const;
    QString Progress() const;  // how far it got, as ProgressText

private:
    enum class Mode { Open, Whole, Append, Padding, Ignore, Refused };
    void Open();
    void ResetHead();  // the fields read from an answer's head
    void AskFrom(TKeptLog* log, qsizetype overlap, bool fromText);
    bool SameValidators() const;
    void Track(const char* p, qsizetype n, qint64 at);
    Next AfterCommit(bool progress, bool mayGoOn);
    Next AskWhole(bool mayGoOn);
    void Forget();

    TKeptLogs* kept_;            // null: nothing is kept for this download
    QString key_;
    QString url_;
    QString user_;
    qint64 limit_;
    TKeptLog* log_ = nullptr;    // the kept log, while there is one
    qint64 from_ = -1;           // the range asked for; -1: the whole log
    qsizetype overlap_ = 0;      // bytes of it that repeat kept ones
    QByteArray expected_;        // those bytes
    QByteArray tailBefore_;      // the kept overlap bytes that end where the overlap ends
    bool rangeFromComplete_ = false;  // the download began as a range of a log read whole
    bool askedWhole_ = false;    // a request for the whole log has gone out
    int followUps_ = 0;
    bool progressed_ = false;    // bytes of the log came in this download
    TFetchResult result_;        // without a kept log

    // The answer being received.
    int status_ = 0;
    TContentRange range_;
    bool encoded_ = false;
    qint64 contentLength_ = -1;
    QByteArray etag_;
    QByteArray lastModified_;
    Mode mode_ = Mode::Open;
    bool wholeToRange_ = false;  // a 200 to a range request
    bool continues_ = false;     // ... that holds the kept bytes where they were
    qint64 received_ = 0;
    qsizetype overlapSeen_ = 0;
    TLineSink sink_;
    std::optional<TTailBytes> rawTail_;
    QByteArray textTail_;        // the last overlap bytes before the text's end in this answer
    qint64 textEnd_ = -1;        // that end, in the file; -1: no text in this answer
    qint64 nulRun_ = 0;          // NUL bytes at the end of what came
};
