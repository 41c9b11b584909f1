#pragma once

#include "Fetch.h"
#include "LineSink.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <map>

// What a download of a log leaves for the next download of the same log (the request's Key
// names whose log it is), so that the next one asks only for what was appended and decodes
// only that.
struct TKeptLog {
    QString Url;        // the address and user it was downloaded for
    QString User;
    qint64 Raw = 0;     // bytes of the body as the server sent it (a NUL does not end these)
    QByteArray Tail;    // its last bytes, as many as the overlap (fewer in a shorter body)
    TLineSink Lines;    // the body decoded, standing at its end
};

class TKeptLogs {
public:
    // overlap: how many of the kept last bytes a range answer must repeat (at least 1);
    // limit: the newest bytes of a body that count (as for TLineSink).
    TKeptLogs(qsizetype overlap, qint64 limit);

    qsizetype Overlap() const { return overlap_; }
    qint64 Limit() const { return limit_; }

    // The log kept under `key` when it was downloaded from `url` for `user`; what is kept
    // under that key for another address or user is let go.
    TKeptLog* Find(const QString& key, const QString& url, const QString& user);
    void Keep(const QString& key, TKeptLog log);
    void Forget(const QString& key);
    // Lets go of every log whose key is not among `keys`.
    void KeepOnly(const QStringList& keys);
    qsizetype Count() const { return qsizetype(logs_.size()); }

private:
    qsizetype overlap_;
    qint64 limit_;
    std::map<QString, TKeptLog> logs_;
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
    explicit TTailBytes(qsizetype size) : size_(size) {}
    void Add(const char* p, qsizetype n);
    QByteArray Bytes() const { return bytes_.size() > size_ ? bytes_.right(size_) : bytes_; }

private:
    qsizetype size_;
    QByteArray bytes_;
};

// One download of a log, as its answers come in.
//
// With a log kept for the same key, address and user, and longer than the overlap, the
// request asks only for the bytes from (kept size - overlap) on. Its answer counts as the
// appended part when it is a 206 from exactly that byte, not compressed, of a file at
// least as long as before, and its first bytes repeat the kept last ones byte for byte:
// then only the bytes after them are decoded, going on from the kept line state. A 200
// answer is the whole log and is used as such. Anything else (416: the log is shorter
// than before; an error status; another range; a compressed part; a file that shrank; an
// overlap that differs: a new, truncated or rewritten log) asks for the whole log at once,
// and what was kept is forgotten. A rewrite that leaves the size and the last overlap
// bytes as they were cannot be told from an unchanged log: the kept lines stay.
//
// The kept log changes only when a download has worked: a failed or cancelled one leaves
// it as it was, to be checked again by the next range answer.
class TLogReceiver {
public:
    // kept: null when nothing is kept (an empty key, too).
    TLogReceiver(TKeptLogs* kept, const TFetchRequest& request, qint64 limit);

    // The first byte to ask for; -1: the whole log.
    qint64 RangeFrom() const { return log_ ? from_ : -1; }
    // From now on the whole log; what was kept for it is forgotten.
    void AskWhole();

    void BeginAnswer();                          // an answer begins: a request, a redirect hop
    void Header(const char* line, qsizetype n);  // each line of its head, the status line first
    // A chunk of its body. false: the answer to a range request cannot be used: ask whole.
    bool Body(const char* p, qsizetype n);
    // After an answer that ended in a failure: whether it was an answer to a range request
    // that a request for the whole log may well get right (an error status, a refused body).
    bool WholeMayHelp() const;
    // After an answer that worked (a 2xx): the result, and what is kept for next time. Sets
    // *askWhole instead when it cannot be used as the appended part.
    TFetchResult Finish(bool* askWhole);

    qint64 Received() const { return received_; }  // body bytes of the last answer

private:
    enum class Mode { Open, Whole, Append, Ignore };
    bool RangeAnswerUsable() const;

    TKeptLogs* kept_;
    QString key_;
    QString url_;
    QString user_;
    qint64 limit_;
    TKeptLog* log_ = nullptr;  // set while a range is asked for
    qint64 from_ = 0;
    qsizetype overlap_ = 0;

    // The answer being received.
    int status_ = 0;
    TContentRange range_;
    bool encoded_ = false;
    Mode mode_ = Mode::Open;
    bool refused_ = false;       // its body showed it unusable
    qint64 received_ = 0;
    qsizetype overlapSeen_ = 0;
    TLineSink sink_;
    TTailBytes tail_;
};
