// The pieces of a download that goes on from a kept log, without a network: the line sink
// continued across downloads, the Content-Range parse, and what a receiver makes of the
// answers a range request may get.

#include "FetchExpect.h"
#include "KeptLog.h"
#include "LineSink.h"
#include "RandomLog.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace {

constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();

// Feeds bytes in chunks of random sizes, as a transfer hands them over.
void FeedInChunks(TLineSink& sink, const QByteArray& bytes, RandomLog& random)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype n = std::min<qsizetype>(bytes.size() - at, 1 + random.Below(random.Below(4) == 0 ? 9000 : 40));
        sink.Feed(bytes.constData() + at, n);
        at += n;
    }
}

TEST(LineSinkTest, AContinuedSinkGivesTheLinesOfOneSinkFedEverything)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        RandomLog random(seed);
        const QByteArray body = random.Body(20 + random.Below(60), seed % 9 == 0);
        // No bound, or one that the body passes on the way.
        const qint64 limits[] = {kNoLimit, 1 + random.Below(int(body.size()) + 1), 200, 4100};
        const qint64 limit = limits[seed % 4];
        TLineSink kept(limit);
        TFetchResult held;  // a caller still holds the previous result while the next comes
        QByteArray heldBody;
        qsizetype at = 0;
        bool first = true;
        while (at < body.size() || first) {
            const qsizetype next = std::min<qsizetype>(body.size(), at + random.Below(random.Below(3) == 0 ? 5000 : 300));
            const QByteArray part = body.mid(at, next - at);
            if (first) {
                FeedInChunks(kept, part, random);
            } else {
                TLineSink more = kept.Continuation();
                FeedInChunks(more, part, random);
                kept.Append(std::move(more));
            }
            first = false;
            at = next;
            const TFetchResult got = kept.Result();
            ExpectSame(got, DecodeBody(body.constData(), at, limit));
            if (!heldBody.isNull()) {
                // What a caller held is its own: the appends did not change it.
                ExpectSame(held, DecodeBody(heldBody.constData(), heldBody.size(), limit));
            }
            if (random.Below(2) == 0) {
                held = got;
                heldBody = body.left(at);
            } else {
                held = {};
                heldBody = {};
            }
            if (HasFailure())
                return;
        }
    }
}

// Each line's own break, and the bytes of a last line still being written however much of it is kept.
TEST(LineSinkTest, EachLineKeepsItsOwnBreakAndTheTornLineItsBytes)
{
    const struct {
        const char* what;
        QByteArray body;
        QByteArray widths;
        qint64 tornBytes;
    } rows[] = {
        {"mixed", "a\r\nb\nc\rd", QByteArray("\x02\x01\x01"), 1},
        {"CR LF, then LF", "a\r\n\nb\n", QByteArray("\x02\x01\x01"), 0},
        {"CR CR", "a\r\rb\r", QByteArray("\x01\x01\x01"), 0},
        {"a long torn line", "a\n" + QByteArray(5000, 't'), QByteArray("\x01"), 5000},
        {"padding is not text", QByteArray("a\r\0\0\nb\0c", 8), QByteArray("\x02"), 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TFetchResult r = DecodeBody(row.body.constData(), row.body.size(), kNoLimit);
        EXPECT_EQ(r.BreakWidths, row.widths);
        EXPECT_EQ(r.BreakWidths.size(), r.Plik.size());
        EXPECT_EQ(r.TornBytes, row.tornBytes);
        // Byte by byte, a CR LF cut between two chunks or two downloads, the same.
        TLineSink sink(kNoLimit);
        for (char c : row.body)
            sink.Feed(&c, 1);
        ExpectSame(sink.Finish(), r);
        TLineSink kept(kNoLimit);
        for (qsizetype at = 0; at < row.body.size(); ++at) {
            TLineSink more = kept.Continuation();
            more.Feed(row.body.constData() + at, 1);
            kept.Append(std::move(more));
        }
        ExpectSame(kept.Result(), r);
    }
}

// A line costs more than its text: a body of bare line breaks keeps at most so many lines, the
// newest, and says how many it let go; a log of long lines is bounded by its bytes.
TEST(LineSinkTest, TheNumberOfLinesKeptIsBoundedAsTheirBytesAre)
{
    // What the downloads use: 64 MiB of text, half a million lines.
    EXPECT_EQ(TLineSink(64 * 1024 * 1024).Result().LinesLeftOut, 0);
    const QByteArray many(600000, '\n');
    const TFetchResult big = DecodeBody(many.constData(), many.size(), 64 * 1024 * 1024);
    EXPECT_EQ(big.Plik.size(), 64 * 1024 * 1024 / TLineSink::kLineCost);
    EXPECT_EQ(big.LinesLeftOut, 600000 - 64 * 1024 * 1024 / TLineSink::kLineCost);
    // Small ones, the bound given.
    const qint64 limit = 8192;
    const qsizetype maxLines = 64;
    const struct {
        const char* what;
        QByteArray body;
        qsizetype kept;
        qint64 leftOut;
    } rows[] = {
        {"bare breaks", QByteArray(1000, '\n'), 64, 1000 - 64},
        {"short lines", QByteArray("x\n").repeated(500), 64, 500 - 64},
        {"no more lines than kept", QByteArray("x\r\n").repeated(64), 64, 0},
        {"long lines: the bytes bound first", (QByteArray(200, 'y') + "\n").repeated(100), 40, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TFetchResult r = DecodeBody(row.body.constData(), row.body.size(), limit, maxLines);
        EXPECT_EQ(r.Plik.size(), row.kept);
        EXPECT_EQ(r.BreakWidths.size(), row.kept);
        EXPECT_EQ(r.LinesLeftOut, row.leftOut);
        EXPECT_EQ(r.Size, row.body.size());
        // In pieces, and continued across downloads, the same.
        TLineSink kept(limit, maxLines);
        for (qsizetype at = 0; at < row.body.size(); at += 7) {
            TLineSink more = kept.Continuation();
            more.Feed(row.body.constData() + at, std::min<qsizetype>(7, row.body.size() - at));
            kept.Append(std::move(more));
        }
        ExpectSame(kept.Result(), r);
    }
}

TEST(LineSinkTest, ADroppedContinuationLeavesTheSinkAsItWas)
{
    const QByteArray body = "one\r\ntwo\r\nthr";
    TLineSink kept(kNoLimit);
    kept.Feed(body.constData(), body.size());
    const TFetchResult before = kept.Result();
    {
        TLineSink more = kept.Continuation();
        more.Feed("ee\r\nfour\r", 9);
        EXPECT_EQ(more.Result().Plik, QStringList({"three", "four"}));
    }
    ExpectSame(kept.Result(), before);
    EXPECT_EQ(before.Torn, QStringLiteral("thr"));
}

TEST(LineSinkTest, LinesOfOneChunkAreStringsOfTheirOwn)
{
    const QByteArray chunk = "alpha\r\nbeta\nga\xB3\xB9zka\r\n\r\ndelta\n";
    QStringList lines;
    {
        TLineSink sink(kNoLimit);
        sink.Feed(chunk.constData(), chunk.size());
        lines = sink.Finish().Plik;
    }
    ASSERT_EQ(lines, QStringList({"alpha", "beta", QString::fromUtf16(u"gałązka"), "", "delta"}));
    // Each ends where it ends, for code that reads it as a 0-ended text.
    for (const QString& line : lines)
        EXPECT_EQ(std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(line.utf16())), size_t(line.size()));

    // Changing one changes no other, nor its copies.
    QString copy = lines[1];
    lines[0].append(QStringLiteral("-tail"));
    lines[1][0] = u'B';
    lines[2].replace(0, 1, QStringLiteral("G"));
    EXPECT_EQ(lines, QStringList({"alpha-tail", "Beta", QString::fromUtf16(u"Gałązka"), "", "delta"}));
    EXPECT_EQ(copy, QStringLiteral("beta"));

    // A line kept alone, once the others are gone, is still a string like any other.
    QString last = lines.takeLast();
    lines.clear();
    copy.clear();
    last += QString(5000, u'x');
    last.prepend(u'>');
    EXPECT_EQ(last.size(), 5006);
    EXPECT_TRUE(last.startsWith(QStringLiteral(">delta")));
    EXPECT_EQ(last.count(u'x'), 5000);
}

TEST(ContentRangeTest, ParsesWhatServersSend)
{
    struct Case {
        QByteArray value;
        bool valid;
        qint64 first, last, total;
    } cases[] = {
        {"bytes 0-99/1000", true, 0, 99, 1000},
        {"bytes 100-199/*", true, 100, 199, -1},
        {"  Bytes 5-5/6 ", true, 5, 5, 6},
        {"bytes */1000", true, -1, -1, 1000},
        {"bytes 10-5/100", false, -1, -1, -1},    // last before first
        {"bytes 0-100/100", false, -1, -1, -1},   // past the end
        {"bytes 0-99", false, -1, -1, -1},
        {"items 0-99/100", false, -1, -1, -1},
        {"bytes -5-9/100", false, -1, -1, -1},
        {"bytes 0-9/x", false, -1, -1, -1},
        {"bytes */*", false, -1, -1, -1},
        {"", false, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        const TContentRange r = ParseContentRange(c.value);
        EXPECT_EQ(r.Valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(r.First, c.first);
            EXPECT_EQ(r.Last, c.last);
            EXPECT_EQ(r.Total, c.total);
        }
    }
}

TFetchRequest Request(const QString& key, const QString& url = QStringLiteral("http://a/monit_log.txt"),
                      const QString& user = QStringLiteral("jan"))
{
    TFetchRequest r;
    r.Url = url;
    r.User = user;
    r.Key = key;
    return r;
}

struct Answer {
    QByteArrayList head;  // status line first
    QByteArray body;
};

// Plays an answer into a receiver: false when its body was refused.
bool Play(TLogReceiver& receiver, const Answer& answer)
{
    receiver.BeginAnswer();
    for (const QByteArray& line : answer.head) {
        const QByteArray l = line + "\r\n";
        receiver.Header(l.constData(), l.size());
    }
    receiver.Header("\r\n", 2);
    return answer.body.isEmpty() || receiver.Body(answer.body.constData(), answer.body.size());
}

using Next = TLogReceiver::Next;

// A whole download of "abc\ndef\n0123" (12 bytes) kept under key "1", overlap 4, with the
// answer's extra head lines (validators, say).
void KeepFirstDownload(TKeptLogs& kept, const QByteArrayList& extraHead = {})
{
    TLogReceiver first(&kept, Request("1"), kNoLimit);
    ASSERT_EQ(first.RangeFrom(), -1);
    ASSERT_TRUE(Play(first, {QByteArrayList{"HTTP/1.1 200 OK"} + extraHead, "abc\ndef\n0123"}));
    ASSERT_EQ(first.AnswerEnded(true, true), Next::Done);
    const TFetchResult r = first.Result();
    ASSERT_EQ(r.Plik, QStringList({"abc", "def"}));
    ASSERT_EQ(r.Torn, QStringLiteral("0123"));
    ASSERT_EQ(kept.Count(), 1);
}

TEST(LogReceiverTest, ARangeAnswerIsUsedOnlyWhenItContinuesTheKeptBytes)
{
    enum Outcome { Appended, UsedWhole, RefusedInBody, RefusedAtEnd, FailedWholeMayHelp };
    struct Case {
        QString name;
        Answer answer;
        Outcome outcome;
        QStringList lines;  // for Appended and UsedWhole
        QString torn;
    } cases[] = {
        {"206 from the overlap", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-16/17"}, "0123ghi\nj"},
         Appended, {"abc", "def", "0123ghi"}, "j"},
        {"206, total not known", {{"HTTP/1.1 206 Partial Content", "content-range: bytes 8-15/*"}, "0123ghi\n"},
         Appended, {"abc", "def", "0123ghi"}, {}},
        {"206 with nothing new", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-11/12"}, "0123"},
         Appended, {"abc", "def"}, "0123"},
        {"206, identity named", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13", "Content-Encoding: identity"}, "0123\n"},
         Appended, {"abc", "def", "0123"}, {}},
        {"206 with its length", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13", "Content-Length: 5"}, "0123\n"},
         Appended, {"abc", "def", "0123"}, {}},
        // A server that ignores the range: the whole file, used when it holds the kept bytes.
        {"200: the whole log, grown", {{"HTTP/1.1 200 OK"}, "abc\ndef\n0123ghi\n"}, UsedWhole, {"abc", "def", "0123ghi"}, {}},
        {"200: a page in the log's place", {{"HTTP/1.1 200 OK"}, "<html>range rejected</html>\n"}, RefusedInBody, {}, {}},
        {"200: shorter than the kept log", {{"HTTP/1.1 200 OK"}, "abc\n"}, RefusedAtEnd, {}, {}},
        {"206 from another byte", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 4-15/16"}, "def\n0123ghi\n"},
         RefusedInBody, {}, {}},
        {"206 compressed", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-15/16", "Content-Encoding: gzip"}, "0123ghi\n"},
         RefusedInBody, {}, {}},
        {"206 of a shorter file", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-10/11"}, "012"},
         RefusedInBody, {}, {}},
        {"206 without a range", {{"HTTP/1.1 206 Partial Content"}, "0123ghi\n"}, RefusedInBody, {}, {}},
        {"206, a total below the range's end", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-16/12"}, "0123ghi\nj"},
         RefusedInBody, {}, {}},
        // More than the range says: not the bytes it names (an invented line).
        {"206 longer than its range", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13"}, "0123\nphantom\n"},
         RefusedInBody, {}, {}},
        {"206 whose length passes its range",
         {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13", "Content-Length: 13"}, "0123\nphantom\n"},
         RefusedInBody, {}, {}},
        {"overlap differs", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-15/16"}, "0124ghi\n"},
         RefusedInBody, {}, {}},
        {"overlap differs in its last byte", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-15/16"}, "012Xghi\n"},
         RefusedInBody, {}, {}},
        {"shorter than the overlap", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-10/*"}, "012"},
         RefusedAtEnd, {}, {}},
        {"416: the log is shorter now", {{"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */5"}, {}},
         FailedWholeMayHelp, {}, {}},
        {"403 to the range", {{"HTTP/1.1 403 Forbidden"}, {}}, FailedWholeMayHelp, {}, {}},
        {"after 100 Continue", {{"HTTP/1.1 100 Continue", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13"}, "0123\n"},
         Appended, {"abc", "def", "0123"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TKeptLogs kept(4, kNoLimit);
        KeepFirstDownload(kept);
        TLogReceiver next(&kept, Request("1"), kNoLimit);
        ASSERT_EQ(next.RangeFrom(), 8);
        const bool accepted = Play(next, c.answer);
        EXPECT_EQ(accepted, c.outcome != RefusedInBody);
        // A client sees a refused body or an error status as a failed transfer.
        const bool transferOk = accepted && c.outcome != FailedWholeMayHelp;
        const Next after = next.AnswerEnded(transferOk, true);
        if (c.outcome == Appended || c.outcome == UsedWhole) {
            ASSERT_EQ(after, Next::Done);
            const TFetchResult r = next.Result();
            EXPECT_EQ(r.Plik, c.lines);
            EXPECT_EQ(r.Torn, c.torn);
            EXPECT_EQ(r.Torn.isNull(), c.torn.isNull());
        } else {
            EXPECT_EQ(after, Next::AskWhole);
        }
        if (c.outcome == Appended) {
            // The next download goes on from the new end.
            TLogReceiver later(&kept, Request("1"), kNoLimit);
            EXPECT_EQ(later.RangeFrom(), 8 + c.answer.body.size() - 4);
        }
        if (c.answer.head.first().startsWith("HTTP/1.1 200")) {
            // A server that answers a range with 200 is asked for whole logs from then on.
            EXPECT_EQ(kept.Count(), 0);
            EXPECT_EQ(TLogReceiver(&kept, Request("1"), kNoLimit).RangeFrom(), -1);
            EXPECT_EQ(TLogReceiver(&kept, Request("1", "http://b/monit_log.txt"), kNoLimit).RangeFrom(), -1);
        }
        if (after == Next::AskWhole) {
            // Asked again whole: nothing of the old log is kept, nothing is asked by range.
            EXPECT_EQ(next.RangeFrom(), -1);
            EXPECT_EQ(kept.Count(), 0);
            ASSERT_TRUE(Play(next, {{"HTTP/1.1 200 OK"}, "fresh\n"}));
            ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
            EXPECT_EQ(next.Result().Plik, QStringList{"fresh"});
            // The new log is kept, unless its server ignores ranges.
            const bool noRanges = c.answer.head.first().startsWith("HTTP/1.1 200");
            EXPECT_EQ(TLogReceiver(&kept, Request("1"), kNoLimit).RangeFrom(), noRanges ? -1 : 2);
        }
    }
}

TEST(LogReceiverTest, AnAnswerThatStopsShortIsFollowedByARequestForTheRest)
{
    // The file now: "abc\ndef\n0123ghi\nj" (17 bytes); kept: its first 12.
    const QByteArray file = "abc\ndef\n0123ghi\nj";
    struct Case {
        QString name;
        Answer answer;
        bool transferOk;  // false: the client saw the transfer fail (fewer bytes than its length)
    } cases[] = {
        {"a server that caps its ranges", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-13/17", "Content-Length: 6"}, "0123gh"}, true},
        {"a body cut short, with its length",
         {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-16/17", "Content-Length: 9"}, "0123gh"}, false},
        // Closed early, no length: the client sees a complete transfer; the range says otherwise.
        {"a body cut short, without a length", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-16/17"}, "0123gh"}, true},
        {"a range cut short, total not known", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-16/*"}, "0123gh"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TKeptLogs kept(4, kNoLimit);
        KeepFirstDownload(kept);
        TLogReceiver next(&kept, Request("1"), kNoLimit);
        ASSERT_TRUE(Play(next, c.answer));
        ASSERT_EQ(next.AnswerEnded(c.transferOk, true), Next::AskRange);
        // Exactly the bytes received count: the rest from byte 14, repeating 4 of them.
        ASSERT_EQ(next.RangeFrom(), 10);
        ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 10-16/17"}, file.mid(10)}));
        ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
        ExpectSame(next.Result(), DecodeBody(file.constData(), file.size(), kNoLimit));
        EXPECT_EQ(TLogReceiver(&kept, Request("1"), kNoLimit).RangeFrom(), 13);
    }

    // A server that keeps stopping short: a bounded number of requests for the rest, then
    // the whole log.
    QByteArray big = "abc\ndef\n0123";
    for (int i = 0; i < 40; ++i)
        big += "line " + QByteArray::number(i) + "\n";
    TKeptLogs kept(4, kNoLimit);
    KeepFirstDownload(kept);
    TLogReceiver next(&kept, Request("1"), kNoLimit);
    Next after = Next::AskRange;
    int ranges = 0;
    while (after == Next::AskRange) {
        const qint64 from = next.RangeFrom();
        ASSERT_GE(from, 8);
        const QByteArray part = big.mid(from, 10);  // 10 bytes at most
        ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes " + QByteArray::number(from) + '-'
                                                                      + QByteArray::number(from + 9) + '/'
                                                                      + QByteArray::number(big.size())},
                                part}));
        after = next.AnswerEnded(true, true);
        ++ranges;
    }
    EXPECT_EQ(ranges, 1 + TLogReceiver::kMaxFollowUps);
    ASSERT_EQ(after, Next::AskWhole);
    ASSERT_TRUE(Play(next, {{"HTTP/1.1 200 OK"}, big}));
    ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
    ExpectSame(next.Result(), DecodeBody(big.constData(), big.size(), kNoLimit));
}

TEST(LogReceiverTest, ADownloadCutShortKeepsWhatCameAndGoesOnFromThereNextTime)
{
    // The file now: 12 kept bytes and 88 more.
    QByteArray file = "abc\ndef\n0123";
    while (file.size() < 100)
        file += "more\n";
    file.truncate(100);
    TKeptLogs kept(4, kNoLimit);
    KeepFirstDownload(kept);
    {
        // The batch's time is up in the body: what came is kept, no lines yet.
        TLogReceiver cut(&kept, Request("1"), kNoLimit);
        ASSERT_TRUE(Play(cut, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-99/100"}, file.mid(8, 30)}));
        ASSERT_EQ(cut.AnswerEnded(false, false), Next::Failed);
        EXPECT_TRUE(cut.CatchingUp());
        EXPECT_EQ(cut.Progress(), QStringLiteral("pobrano 0,0 z 0,1 kB"));
    }
    {
        // Cut again, this time before its overlap was through: nothing counts, nothing came.
        TLogReceiver early(&kept, Request("1"), kNoLimit);
        ASSERT_EQ(early.RangeFrom(), 34);
        ASSERT_TRUE(Play(early, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 34-99/100"}, file.mid(34, 2)}));
        ASSERT_EQ(early.AnswerEnded(false, false), Next::Failed);
        EXPECT_FALSE(early.CatchingUp());
    }
    TLogReceiver next(&kept, Request("1"), kNoLimit);
    ASSERT_EQ(next.RangeFrom(), 34);
    ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 34-99/100"}, file.mid(34)}));
    ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
    ExpectSame(next.Result(), DecodeBody(file.constData(), file.size(), kNoLimit));

    // A whole download cut at the bound: kept too, and no request for the rest goes out.
    TKeptLogs fresh(4, kNoLimit);
    TLogReceiver whole(&fresh, Request("1"), kNoLimit);
    ASSERT_TRUE(Play(whole, {{"HTTP/1.1 200 OK", "Content-Length: 2500000"}, file}));
    ASSERT_EQ(whole.AnswerEnded(false, false), Next::Failed);
    EXPECT_TRUE(whole.CatchingUp());
    EXPECT_EQ(whole.Progress(), QStringLiteral("pobrano 0,0 z 2,5 MB"));
    EXPECT_EQ(TLogReceiver(&fresh, Request("1"), kNoLimit).RangeFrom(), 96);

    // Without a key nothing is kept: a plain failure.
    TLogReceiver keyless(&fresh, Request({}), kNoLimit);
    ASSERT_TRUE(Play(keyless, {{"HTTP/1.1 200 OK", "Content-Length: 2500000"}, file}));
    ASSERT_EQ(keyless.AnswerEnded(false, false), Next::Failed);
    EXPECT_FALSE(keyless.CatchingUp());
}

TEST(LogReceiverTest, ProgressIsToldInDecimalUnitsWithADecimalComma)
{
    EXPECT_EQ(ProgressText(3'200'000, 10'000'000), QStringLiteral("pobrano 3,2 z 10,0 MB"));
    EXPECT_EQ(ProgressText(3'249'999, -1), QStringLiteral("pobrano 3,2 MB"));
    EXPECT_EQ(ProgressText(96'000, 300'000), QStringLiteral("pobrano 96,0 z 300,0 kB"));
    EXPECT_EQ(ProgressText(999'000, 1'500'000), QStringLiteral("pobrano 1,0 z 1,5 MB"));
}

TEST(LogReceiverTest, ALogOfTheSameSizeWithOtherValidatorsIsAskedWhole)
{
    struct Case {
        QString name;
        QByteArrayList kept;    // validators of the first answer
        QByteArrayList answer;  // ... and of the range answer
        Next after;
    } cases[] = {
        {"same ETag", {"ETag: \"v1\""}, {"ETag: \"v1\""}, Next::Done},
        {"another ETag", {"ETag: \"v1\""}, {"ETag: \"v2\""}, Next::AskWhole},
        {"a weak tag of the same version", {"ETag: W/\"v1\""}, {"ETag: \"v1\""}, Next::Done},
        {"same date", {"Last-Modified: Tue, 01 Apr 2026 12:00:00 GMT"}, {"Last-Modified: Tue, 01 Apr 2026 12:00:00 GMT"}, Next::Done},
        {"another date", {"Last-Modified: Tue, 01 Apr 2026 12:00:00 GMT"}, {"Last-Modified: Tue, 01 Apr 2026 12:00:05 GMT"}, Next::AskWhole},
        {"no validators", {}, {}, Next::Done},
        {"only the answer has one", {}, {"ETag: \"v2\""}, Next::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TKeptLogs kept(4, kNoLimit);
        KeepFirstDownload(kept, c.kept);
        TLogReceiver next(&kept, Request("1"), kNoLimit);
        // The same 12 bytes: nothing new, or the same size rewritten before the overlap.
        const bool accepted = Play(next, {QByteArrayList{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-11/12"} + c.answer, "0123"});
        EXPECT_EQ(next.AnswerEnded(accepted, true), c.after);
    }
    // A log that grew has other validators anyway: the overlap decides.
    TKeptLogs kept(4, kNoLimit);
    KeepFirstDownload(kept, {"ETag: \"v1\""});
    TLogReceiver next(&kept, Request("1"), kNoLimit);
    ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13", "ETag: \"v2\""}, "0123\n"}));
    EXPECT_EQ(next.AnswerEnded(true, true), Next::Done);
}

TEST(LogReceiverTest, APaddedLogIsAskedFromTheEndOfItsText)
{
    // A preallocated log: text, then NUL padding to 40 bytes. The writer fills the padding.
    const QByteArray text = "abc\ndef\n0123";
    QByteArray file = text + QByteArray(40 - text.size(), '\0');
    TKeptLogs kept(4, kNoLimit);
    TLogReceiver first(&kept, Request("1"), kNoLimit);
    ASSERT_TRUE(Play(first, {{"HTTP/1.1 200 OK"}, file}));
    ASSERT_EQ(first.AnswerEnded(true, true), Next::Done);
    ExpectSame(first.Result(), DecodeBody(text.constData(), text.size(), kNoLimit));

    file.replace(12, 6, "ghi\nj\n");
    TLogReceiver next(&kept, Request("1"), kNoLimit);
    ASSERT_EQ(next.RangeFrom(), 8);  // the text's end less the overlap, not the file's end
    ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-39/40"}, file.mid(8)}));
    ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
    ExpectSame(next.Result(), DecodeBody(file.constData(), file.size(), kNoLimit));
    EXPECT_EQ(next.Result().Plik, QStringList({"abc", "def", "0123ghi", "j"}));
    EXPECT_EQ(TLogReceiver(&kept, Request("1"), kNoLimit).RangeFrom(), 14);

    // Padding far longer than the text: a range answer is not read past kPaddingRun NULs
    // after the text; the rest counts as the padding it was.
    const qint64 size = 4 * TLogReceiver::kPaddingRun;
    QByteArray large = text + QByteArray(size - text.size(), '\0');
    TKeptLogs keptLarge(4, kNoLimit);
    TLogReceiver whole(&keptLarge, Request("1"), kNoLimit);
    ASSERT_TRUE(Play(whole, {{"HTTP/1.1 200 OK"}, large}));  // a whole download reads it all
    ASSERT_EQ(whole.AnswerEnded(true, true), Next::Done);
    for (const QByteArray& more : {QByteArray("ghi\nj"), QByteArray("kl\nmn\n")}) {
        const qsizetype at = large.indexOf('\0');
        large.replace(at, more.size(), more);
        TLogReceiver filled(&keptLarge, Request("1"), kNoLimit);
        const qint64 from = filled.RangeFrom();
        ASSERT_EQ(from, at - 4);
        const QByteArray head = "Content-Range: bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/'
                                + QByteArray::number(size);
        EXPECT_FALSE(Play(filled, {{"HTTP/1.1 206 Partial Content", head}, large.mid(from)}));  // stopped
        ASSERT_EQ(filled.AnswerEnded(false, true), Next::Done);
        ExpectSame(filled.Result(), DecodeBody(large.constData(), large.size(), kNoLimit));
    }
}

TEST(LogReceiverTest, WhatIsKeptBelongsToOneAddressUserAndKey)
{
    struct Case {
        QString name;
        TFetchRequest request;
        qint64 rangeFrom;
        int keptAfter;
    } cases[] = {
        {"same key, address and user", Request("1"), 8, 1},
        {"another address", Request("1", "http://b/monit_log.txt"), -1, 0},
        {"another user", Request("1", "http://a/monit_log.txt", "ewa"), -1, 0},
        {"another key", Request("2"), -1, 1},
        {"no key", Request({}), -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TKeptLogs kept(4, kNoLimit);
        KeepFirstDownload(kept);
        const TLogReceiver next(&kept, c.request, kNoLimit);
        EXPECT_EQ(next.RangeFrom(), c.rangeFrom);
        EXPECT_EQ(kept.Count(), c.keptAfter);
    }

    TKeptLogs kept(4, kNoLimit);
    KeepFirstDownload(kept);
    kept.KeepOnly({"2", "3"});
    EXPECT_EQ(kept.Count(), 0);
}

TEST(LogReceiverTest, ALogNoLongerThanTheOverlapIsAskedWhole)
{
    TKeptLogs kept(16, kNoLimit);
    KeepFirstDownload(kept);  // 12 bytes
    const TLogReceiver next(&kept, Request("1"), kNoLimit);
    EXPECT_EQ(next.RangeFrom(), -1);
}

// Found by fuzz_keptlog: a whole download of a preallocated log cut in its padding, and the writer
// filling that padding (already read as NULs) before the next download.
TEST(LogReceiverTest, ALogCutInItsPaddingGoesOnFromTheEndOfItsText)
{
    const QByteArray text = "abc\ndef\n0123";
    const struct {
        const char* what;
        qsizetype cutAt;  // bytes of the first download
        qint64 from;      // where the next one starts
    } rows[] = {
        {"cut in the padding: from the end of the text", 30, 8},
        {"cut in the text: from the cut", 10, 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QByteArray file = text + QByteArray(40 - text.size(), '\0');
        TKeptLogs kept(4, kNoLimit);
        TLogReceiver first(&kept, Request("1"), kNoLimit);
        ASSERT_TRUE(Play(first, {{"HTTP/1.1 200 OK", "Content-Length: 40"}, file.left(row.cutAt)}));
        ASSERT_EQ(first.AnswerEnded(false, false), Next::Failed);
        ASSERT_TRUE(first.CatchingUp());

        file.replace(12, 6, "ghi\nj\n");
        TLogReceiver next(&kept, Request("1"), kNoLimit);
        EXPECT_EQ(next.RangeFrom(), row.from);
        const qint64 from = next.RangeFrom();
        ASSERT_GE(from, 0);
        ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes " + QByteArray::number(from) + "-39/40"},
                                file.mid(from)}));
        ASSERT_EQ(next.AnswerEnded(true, true), Next::Done);
        ExpectSame(next.Result(), DecodeBody(file.constData(), file.size(), kNoLimit));
    }
}

}  // namespace
