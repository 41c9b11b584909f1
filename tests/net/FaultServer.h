#pragma once

// A log served over loopback by a server that does HTTP ranges ("Range: bytes=<n>-") the way
// misbehaving servers and front ends do: answers cut short with or without a length, ranges
// capped, bodies longer than their Content-Range, ranges from another byte, totals that do not
// fit the body, a page instead of the range, a throttled link. Whole requests get the log (at
// the link's speed). Validators (ETag, Last-Modified) go with every answer when asked for; they
// name the log's version, which each change of it raises.

#include "LoopbackServer.h"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <mutex>
#include <vector>

// The log as the server stores it, changed by the test between downloads.
class ServedLog {
public:
    void Set(const QByteArray& bytes)
    {
        std::lock_guard lock(mutex_);
        if (bytes != bytes_)
            ++version_;
        bytes_ = bytes;
    }
    QByteArray Get(int* version = nullptr) const
    {
        std::lock_guard lock(mutex_);
        if (version)
            *version = version_;
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    QByteArray bytes_;
    int version_ = 0;
};

class FaultServer {
public:
    enum class Fault {
        None,
        ShortWithLength,     // a 206 closed after kShort bytes; its Content-Length says the range
        ShortWithoutLength,  // the same without a Content-Length
        CapRanges,           // ranges of at most kShort bytes, told honestly
        Overlong,            // a 206 whose body goes on past its Content-Range with an invented line
                             // (no Content-Length: the body ends when the connection closes)
        ElsewhereStart,      // a 206 from 7 bytes before the byte asked for
        TotalBelowEnd,       // a 206 whose total is the log's size before its last change
        TotalBeyondFile,     // a 206 whose total is 100 bytes more than the log has
        PageForRange,        // a front end that answers a range with a 200 HTML page
    };
    static constexpr qsizetype kShort = 1000;
    static constexpr char kPhantom[] = "PHANTOM|Serwerownia|Zmyslone|01.01.2020|00:00:00|nic|5|\r\n";

    struct Options {
        Fault fault = Fault::None;
        bool validators = false;
        int bytesPerSecond = 0;  // 0: as fast as the link goes
    };

    FaultServer(ServedLog& log, Options options)
        : log_(log), options_(options), server_([this](const QByteArray& head) { return Answer(head); })
    {
    }

    QString Url() const { return server_.Url(); }
    int Port() const { return server_.Port(); }
    int RangeRequests() const
    {
        int n = 0;
        for (const QByteArray& head : server_.Requests())
            n += RangeStart(head) >= 0 ? 1 : 0;
        return n;
    }
    int Requests() const { return int(server_.Requests().size()); }

    // The first byte of a "Range: bytes=<n>-" head line, or -1.
    static qint64 RangeStart(const QByteArray& head)
    {
        for (const QByteArray& line : head.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("range: bytes="))
                return l.mid(13, l.indexOf('-') - 13).toLongLong();
        }
        return -1;
    }

private:
    LoopbackServer::Reply Answer(const QByteArray& head)
    {
        int version = 0;
        const QByteArray log = log_.Get(&version);
        const qint64 size = log.size();
        if (log != lastLog_) {
            sizeBefore_ = lastLog_.size();
            lastLog_ = log;
        }
        QByteArray validators;
        if (options_.validators) {
            const QDateTime modified = QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc()).addSecs(version);
            validators = "ETag: \"v" + QByteArray::number(version) + "\"\r\nLast-Modified: "
                         + modified.toString(QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1() + "\r\n";
        }
        const qint64 from = RangeStart(head);
        if (from < 0)
            return Play(Head(200, "OK", "Content-Length: " + QByteArray::number(size) + "\r\n" + validators), log);
        if (options_.fault == Fault::PageForRange) {
            const QByteArray page = "<html><body><h1>Range rejected</h1></body></html>\n";
            return Play(Head(200, "OK", "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(page.size()) + "\r\n"),
                        page);
        }
        if (from >= size)
            return Play(Head(416, "Range Not Satisfiable", "Content-Range: bytes */" + QByteArray::number(size) + "\r\n"), {});

        qint64 first = from;
        qint64 last = size - 1;
        qint64 total = size;
        QByteArray body = log.mid(from);
        bool length = true;
        qsizetype cut = -1;  // bytes of the body sent before the connection closes
        switch (options_.fault) {
        case Fault::None:
        case Fault::PageForRange:
            break;
        case Fault::ShortWithLength:
            cut = kShort;
            break;
        case Fault::ShortWithoutLength:
            cut = kShort;
            length = false;
            break;
        case Fault::CapRanges:
            if (body.size() > kShort) {
                body.truncate(kShort);
                last = first + kShort - 1;
            }
            break;
        case Fault::Overlong:
            body += kPhantom;
            length = false;
            break;
        case Fault::ElsewhereStart:
            first = std::max<qint64>(0, from - 7);
            body = log.mid(first);
            break;
        case Fault::TotalBelowEnd:
            total = std::max<qint64>(first + 1, sizeBefore_);
            break;
        case Fault::TotalBeyondFile:
            total = size + 100;
            break;
        }
        QByteArray fields = "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                            + QByteArray::number(total) + "\r\n" + validators;
        if (length)
            fields += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        if (cut >= 0 && body.size() > cut)
            body.truncate(cut);
        return Play(Head(206, "Partial Content", fields), body);
    }

    static QByteArray Head(int status, const QByteArray& reason, const QByteArray& fields)
    {
        return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + fields + "Connection: close\r\n\r\n";
    }

    // The answer as the link carries it: at once, or in slices of a tenth of a second.
    LoopbackServer::Reply Play(const QByteArray& head, const QByteArray& body) const
    {
        LoopbackServer::Reply reply;
        if (options_.bytesPerSecond <= 0) {
            reply.Bytes = head + body;
            return reply;
        }
        const qsizetype slice = std::max(1, options_.bytesPerSecond / 10);
        reply.Steps.push_back({0, head});
        for (qsizetype at = 0; at < body.size(); at += slice)
            reply.Steps.push_back({100, body.mid(at, slice)});
        return reply;
    }

    ServedLog& log_;
    Options options_;
    QByteArray lastLog_;     // the log at the last answer, and its size before its last change
    qint64 sizeBefore_ = 0;
    LoopbackServer server_;  // last: its thread calls Answer
};
