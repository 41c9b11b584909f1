// Downloads of one growing log through TLogReceiver, without a network: a scripted server
// answers each request the receiver makes, truthfully (206 ranges, capped or cut short, 200 in
// place of a range, 416, error statuses, redirects first) or with answers the receiver must
// see through (another start, a compressed part, a differing overlap, more bytes than the range,
// a length past it, a total below its end, a page in the log's place). Between downloads the
// writer appends, preallocates NUL padding and fills it from the front; now and then the log is
// replaced, truncated or changed in place, which nothing may be expected to see through until a
// whole download has come (nor text written into padding that a download cut there has read
// while no more text than the overlap came before it: see TServerLog::Write).
//
// Properties: where the answers are consistent with the file, a download that ends Done gives
// exactly the lines of a whole download of the file as it now is; a download whose answers were
// all truthful and whole ends Done; no download asks without end.

#include "FuzzCheck.h"
#include "KeptLog.h"
#include "LineSink.h"

#include <QByteArray>
#include <QByteArrayList>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();
constexpr int kMaxRequests = 24;  // far more than a download may make (follow-ups, then the whole log)

// The log on the server and its writer.
struct TServerLog {
    qsizetype overlap = 1;   // of the kept logs
    QByteArray bytes;
    qsizetype writeAt = 0;   // where the writer goes on: text before, NUL padding after
    qsizetype readUntil = 0; // the furthest byte an answer has carried
    int version = 0;         // bumped by every change: the validators
    bool consistent = true;  // everything kept is still the file's own (cleared by a replacement)

    void Changed() { ++version; }

    void Write(const QByteArray& text)
    {
        if (text.isEmpty())
            return;
        // Padding already read, with no more text before it than the overlap: a download cut
        // there goes on from the cut (the NULs might come before a text, as in a log truncated
        // under its writer), so text written into them is not seen until a whole download.
        qsizetype textBefore = writeAt;
        while (textBefore > 0 && bytes[textBefore - 1] == '\0')
            --textBefore;
        if (writeAt < readUntil && textBefore <= overlap)
            consistent = false;
        if (bytes.size() < writeAt + text.size())
            bytes.resize(writeAt + text.size(), '\0');
        bytes.replace(writeAt, text.size(), text);
        writeAt += text.size();
        Changed();
    }
};

QByteArray Text(FuzzedDataProvider& in)
{
    QByteArray text = QByteArray::fromStdString(in.ConsumeRandomLengthString(600));
    // Now and then a long stretch of it: lines past the line cap, a text past the bound.
    if (!text.isEmpty() && in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        const qsizetype length = in.ConsumeIntegralInRange<qsizetype>(4000, 20000);
        while (text.size() < length)
            text += text;
    }
    return text;
}

void Mutate(FuzzedDataProvider& in, TServerLog& log)
{
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    default:
        log.Write(Text(in));
        break;
    case 5: {
        // Preallocated padding after the text.
        static const qsizetype kPads[] = {1, 9, 100, 4096, TLogReceiver::kPaddingRun - 1, TLogReceiver::kPaddingRun,
                                          TLogReceiver::kPaddingRun + 3};
        const qsizetype pad = kPads[in.ConsumeIntegralInRange<size_t>(0, std::size(kPads) - 1)];
        if (log.bytes.size() < log.writeAt + pad) {
            log.bytes.resize(log.writeAt + pad, '\0');
            log.Changed();
        }
        break;
    }
    case 6:
        break;  // nothing written since the last download
    case 7: {
        // A new log in its place (rotated), with a text of its own or the old one's end.
        QByteArray fresh = Text(in);
        if (in.ConsumeBool())
            fresh = log.bytes.right(in.ConsumeIntegralInRange<qsizetype>(0, log.bytes.size())) + fresh;
        log.bytes = fresh;
        log.writeAt = fresh.size();
        log.Changed();
        log.consistent = false;
        break;
    }
    case 8: {
        // Truncated under its writer.
        const qsizetype keep = in.ConsumeIntegralInRange<qsizetype>(0, log.bytes.size());
        log.bytes.truncate(keep);
        log.writeAt = std::min(log.writeAt, keep);
        log.Changed();
        log.consistent = false;
        break;
    }
    case 9:
        // A byte changed in place.
        if (!log.bytes.isEmpty()) {
            const qsizetype at = in.ConsumeIntegralInRange<qsizetype>(0, log.bytes.size() - 1);
            log.bytes[at] = char(log.bytes[at] ^ in.ConsumeIntegralInRange<uint8_t>(1, 255));
            if (log.bytes[at] != '\0')
                log.writeAt = std::max(log.writeAt, at + 1);  // the writer goes on after every text
            log.Changed();
            log.consistent = false;
        }
        break;
    }
}

QByteArray Range(qint64 first, qint64 last, qint64 total)
{
    return "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
           + (total < 0 ? QByteArray("*") : QByteArray::number(total));
}

// One answer as the client hands it to the receiver.
struct TAnswer {
    QByteArrayList head;  // status line first
    QByteArray body;
    bool transferOk = true;  // the client saw it whole
    bool truthful = true;    // what it says of the file is so
    bool whole = false;      // a truthful 200: the file from its first byte
    bool complete = true;    // truthful and received whole: nothing for the receiver to excuse
    bool redirectFirst = false;
    qint64 at = 0;           // the body's first byte in the file
};

TAnswer MakeAnswer(FuzzedDataProvider& in, const TServerLog& log, qint64 from)
{
    TAnswer a;
    const QByteArray& file = log.bytes;
    const qint64 size = file.size();
    QByteArrayList validators;
    if (in.ConsumeBool())
        validators << (in.ConsumeBool() ? "ETag: W/\"v" : "ETag: \"v") + QByteArray::number(log.version) + '"';
    if (in.ConsumeBool())
        validators << "Last-Modified: Tue, 01 Apr 2026 12:00:" + QByteArray::number(log.version % 60).rightJustified(2, '0') + " GMT"
                          + (log.version >= 60 ? " (" + QByteArray::number(log.version) + ")" : QByteArray());
    auto whole = [&] {
        a.head = {"HTTP/1.1 200 OK"};
        if (in.ConsumeBool())
            a.head << "Content-Length: " + QByteArray::number(size);
        a.head += validators;
        a.body = file;
        a.whole = true;
    };
    // The kinds of answer: 0-5 truthful, 6-12 what the receiver must see through.
    const int kind = in.ConsumeIntegralInRange<int>(0, 12);
    if (from < 0 || kind == 1) {
        whole();  // a range ignored: the whole file
    } else if (kind <= 5) {
        if (from >= size) {
            a.head = {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */" + QByteArray::number(size)};
            a.transferOk = false;
            a.complete = false;
        } else {
            // The range to the file's end, or a server that caps its ranges.
            qint64 last = size - 1;
            if (kind == 2) {
                // A server that keeps its ranges short may leave a log being caught up behind for
                // good (it fails with its progress): not an answer the download must end with.
                last = std::min(last, from + in.ConsumeIntegralInRange<qint64>(0, 700));
                a.complete = last == size - 1;
            }
            a.head = {"HTTP/1.1 206 Partial Content", Range(from, last, kind == 3 ? -1 : size)};
            if (in.ConsumeBool())
                a.head << "Content-Length: " + QByteArray::number(last - from + 1);
            a.head += validators;
            a.body = file.mid(from, last - from + 1);
            a.at = from;
        }
    } else {
        const qint64 last = std::max<qint64>(size - 1, from);
        QByteArray part = file.mid(from, last - from + 1);
        if (part.isEmpty())
            part = "x";
        a.truthful = false;
        a.complete = false;
        switch (kind) {
        case 6: {
            // Another start, its own bytes.
            const qint64 start = in.ConsumeBool() ? from + in.ConsumeIntegralInRange<qint64>(1, 9)
                                                  : std::max<qint64>(0, from - in.ConsumeIntegralInRange<qint64>(1, 9));
            a.head = {"HTTP/1.1 206 Partial Content", Range(start, std::max(start, size - 1), std::max(size, start + 1))};
            a.body = file.mid(start);
            break;
        }
        case 7:
            a.head = {"HTTP/1.1 206 Partial Content", Range(from, from + part.size() - 1, -1), "Content-Encoding: gzip"};
            a.body = part;
            break;
        case 8:
            part[0] = char(part[0] ^ 0x5A);  // the first byte repeats a kept one: it differs
            a.head = {"HTTP/1.1 206 Partial Content", Range(from, from + part.size() - 1, from + part.size())};
            a.body = part;
            break;
        case 9:
            a.head = {"HTTP/1.1 206 Partial Content", Range(from, from + part.size() - 1, from + part.size())};
            a.body = part + "phantom\r\n";
            break;
        case 10:
            a.head = {"HTTP/1.1 206 Partial Content", Range(from, from + part.size() - 1, -1),
                      "Content-Length: " + QByteArray::number(part.size() + 5)};
            a.body = part;
            break;
        case 11:
            // A total below the range's end.
            a.head = {"HTTP/1.1 206 Partial Content",
                      "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(from + part.size() - 1) + '/'
                          + QByteArray::number(from)};
            a.body = part;
            break;
        default:
            // A page that does not hold the kept bytes where they were.
            a.head = {"HTTP/1.1 200 OK"};
            a.body = file;
            if (from < a.body.size())
                a.body[from] = char(a.body[from] ^ 0x5A);
            else
                a.body = "<html>no</html>\n";
            break;
        }
    }
    // What the link and the server may do to a truthful answer.
    if (a.truthful) {
        const int trouble = in.ConsumeIntegralInRange<int>(0, 7);
        if (trouble == 1 && !a.body.isEmpty()) {
            a.body.truncate(in.ConsumeIntegralInRange<qsizetype>(0, a.body.size() - 1));  // the connection drops
            a.transferOk = false;
            a.complete = false;
        } else if (trouble == 2) {
            a.head = {in.ConsumeBool() ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 403 Forbidden"};
            a.body.clear();  // the client fails on an error status and hands no body on
            a.transferOk = false;
            a.complete = false;
            a.whole = false;
        } else if (trouble == 3) {
            a.redirectFirst = true;
        } else if (trouble == 4) {
            a.head.prepend("HTTP/1.1 100 Continue");
        }
    }
    return a;
}

// Plays one answer; false when the receiver stopped its body.
bool Play(FuzzedDataProvider& in, TLogReceiver& receiver, const TAnswer& a)
{
    auto header = [&](const QByteArray& line) {
        const QByteArray l = line + "\r\n";
        receiver.Header(l.constData(), l.size());
    };
    if (a.redirectFirst) {
        // A redirect hop first: its body is not the log.
        receiver.BeginAnswer();
        header("HTTP/1.1 302 Found");
        header("Location: /monit_log.txt");
        header({});
        const QByteArray page = "<html>moved</html>";
        receiver.Body(page.constData(), page.size());
    }
    receiver.BeginAnswer();
    for (const QByteArray& line : a.head) {
        header(line);
        if (line.startsWith("HTTP/1.1 100"))
            header({});
    }
    header({});
    // Chunks as the client hands them over: small ones, but not more than about 64 of them.
    const qsizetype chunk = in.ConsumeBool() ? a.body.size() + 1
                                             : std::max(in.ConsumeIntegralInRange<qsizetype>(1, 300), a.body.size() / 64);
    for (qsizetype at = 0; at < a.body.size(); at += chunk) {
        if (!receiver.Body(a.body.constData() + at, std::min(chunk, a.body.size() - at)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const qsizetype kOverlaps[] = {1, 2, 3, 4, 16, 600, 4096};
    static const qint64 kLimits[] = {kNoLimit, kNoLimit, 1, 7, 100, 4096, 70000};
    const qsizetype overlap = kOverlaps[in.ConsumeIntegralInRange<size_t>(0, std::size(kOverlaps) - 1)];
    const qint64 limit = kLimits[in.ConsumeIntegralInRange<size_t>(0, std::size(kLimits) - 1)];
    TKeptLogs kept(overlap, limit);
    TServerLog log;
    log.overlap = overlap;
    TFetchRequest request;
    request.Url = QStringLiteral("http://a/monit_log.txt");
    request.User = QStringLiteral("jan");
    request.Key = QStringLiteral("1");

    QStringList story;  // what happened, for the message
    for (int download = 0; download < 10 && in.remaining_bytes() > 0; ++download) {
        Mutate(in, log);
        if (in.ConsumeIntegralInRange<int>(0, 19) == 0) {
            // Another address: what was kept for the old one is let go.
            request.Url = request.Url.endsWith(u't') ? QStringLiteral("http://b/monit_log.txt") : QStringLiteral("http://a/monit_log.txt");
            request.Key = in.ConsumeBool() ? QStringLiteral("1") : QString();
            story << "address " + request.Url + (request.Key.isEmpty() ? ", nothing kept" : QString());
        }
        story << QStringLiteral("download %1 of %2 bytes (text to %3, %4)")
                     .arg(download)
                     .arg(log.bytes.size())
                     .arg(log.writeAt)
                     .arg(log.consistent ? "consistent" : "changed under the kept log");
        TLogReceiver receiver(&kept, request, limit);
        bool allComplete = true;
        bool alwaysGoOn = true;
        TLogReceiver::Next next = TLogReceiver::Next::AskRange;
        int requests = 0;
        while (next == TLogReceiver::Next::AskRange || next == TLogReceiver::Next::AskWhole) {
            FUZZ_REQUIRE(++requests <= kMaxRequests, story.join("; "));
            const qint64 from = receiver.RangeFrom();
            const TAnswer answer = MakeAnswer(in, log, from);
            const bool mayGoOn = in.remaining_bytes() == 0 || in.ConsumeIntegralInRange<int>(0, 15) != 0;
            story << QStringLiteral("  from %1: %2, %3 bytes%4%5")
                         .arg(from)
                         .arg(QString::fromLatin1(answer.head.join(" | ")))
                         .arg(answer.body.size())
                         .arg(answer.transferOk ? "" : " (cut)")
                         .arg(mayGoOn ? "" : " (no time left)");
            const bool accepted = Play(in, receiver, answer);
            if (answer.truthful)
                log.readUntil = std::max(log.readUntil, answer.at + answer.body.size());
            next = receiver.AnswerEnded(accepted && answer.transferOk, mayGoOn);
            allComplete = allComplete && answer.complete;
            alwaysGoOn = alwaysGoOn && mayGoOn;
            if (answer.whole && answer.transferOk && accepted)
                log.consistent = true;  // a whole download of the file as it is
        }
        receiver.Progress();
        if (const TKeptLog* k = request.Key.isEmpty() ? nullptr : kept.Find(request.Key, request.Url, request.User))
            story << QStringLiteral("  kept: raw %1, text to %2, total %3%4").arg(k->Raw).arg(k->TextEnd).arg(k->Total).arg(k->Complete ? ", complete" : "");
        if (next == TLogReceiver::Next::Failed) {
            FUZZ_REQUIRE(!(allComplete && alwaysGoOn), "a download whose answers were all whole failed: " + story.join("; "));
            story << QStringLiteral("  failed%1").arg(receiver.CatchingUp() ? " (catching up)" : "");
            continue;
        }
        const TFetchResult got = receiver.Result();
        story << QStringLiteral("  done: %1 lines").arg(got.Plik.size());
        if (!log.consistent)
            continue;
        const QString diff = Difference(got, DecodeBody(log.bytes.constData(), log.bytes.size(), limit));
        FUZZ_REQUIRE(diff.isEmpty(), QStringLiteral("overlap %1, limit %2: %3\n%4\n  file: %5")
                                         .arg(overlap)
                                         .arg(limit)
                                         .arg(diff, story.join("\n"), Hex(log.bytes)));
    }
    return 0;
}
