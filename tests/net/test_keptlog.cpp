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

// A whole download of "abc\ndef\n0123" (12 bytes) kept under key "1", overlap 4.
void KeepFirstDownload(TKeptLogs& kept)
{
    TLogReceiver first(&kept, Request("1"), kNoLimit);
    ASSERT_EQ(first.RangeFrom(), -1);
    ASSERT_TRUE(Play(first, {{"HTTP/1.1 200 OK"}, "abc\ndef\n0123"}));
    bool askWhole = true;
    const TFetchResult r = first.Finish(&askWhole);
    ASSERT_FALSE(askWhole);
    ASSERT_EQ(r.Plik, QStringList({"abc", "def"}));
    ASSERT_EQ(r.Torn, QStringLiteral("0123"));
    ASSERT_EQ(kept.Count(), 1);
}

TEST(LogReceiverTest, ARangeAnswerIsUsedOnlyWhenItContinuesTheKeptBytes)
{
    enum Outcome { Appended, Whole, RefusedInBody, RefusedAtEnd, FailedWholeMayHelp };
    struct Case {
        QString name;
        Answer answer;
        Outcome outcome;
        QStringList lines;  // for Appended and Whole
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
        {"200: the whole log", {{"HTTP/1.1 200 OK"}, "new\nlog"}, Whole, {"new"}, "log"},
        {"206 from another byte", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 4-15/16"}, "def\n0123ghi\n"},
         RefusedInBody, {}, {}},
        {"206 compressed", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-15/16", "Content-Encoding: gzip"}, "0123ghi\n"},
         RefusedInBody, {}, {}},
        {"206 of a shorter file", {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-10/11"}, "012"},
         RefusedInBody, {}, {}},
        {"206 without a range", {{"HTTP/1.1 206 Partial Content"}, "0123ghi\n"}, RefusedInBody, {}, {}},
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
        if (c.outcome == RefusedInBody || c.outcome == FailedWholeMayHelp) {
            EXPECT_TRUE(next.WholeMayHelp());
        } else {
            bool askWhole = false;
            const TFetchResult r = next.Finish(&askWhole);
            EXPECT_EQ(askWhole, c.outcome == RefusedAtEnd);
            if (!askWhole) {
                EXPECT_EQ(r.Plik, c.lines);
                EXPECT_EQ(r.Torn, c.torn);
                EXPECT_EQ(r.Torn.isNull(), c.torn.isNull());
            }
        }
        if (c.outcome == Appended) {
            // The next download goes on from the new end.
            TLogReceiver after(&kept, Request("1"), kNoLimit);
            EXPECT_EQ(after.RangeFrom(), 8 + c.answer.body.size() - 4);
        }
        if (c.outcome != Appended && c.outcome != Whole) {
            // Asked again whole: nothing of the old log is kept, nothing is asked by range.
            next.AskWhole();
            EXPECT_EQ(next.RangeFrom(), -1);
            EXPECT_EQ(kept.Count(), 0);
            ASSERT_TRUE(Play(next, {{"HTTP/1.1 200 OK"}, "fresh\n"}));
            bool askWhole = true;
            EXPECT_EQ(next.Finish(&askWhole).Plik, QStringList{"fresh"});
            EXPECT_FALSE(askWhole);
            EXPECT_EQ(kept.Count(), 1);
        }
    }
}

TEST(LogReceiverTest, AFailedDownloadLeavesTheKeptLogAsItWas)
{
    TKeptLogs kept(4, kNoLimit);
    KeepFirstDownload(kept);
    {
        // The range answer began well, then the transfer failed: nothing is finished.
        TLogReceiver broken(&kept, Request("1"), kNoLimit);
        ASSERT_TRUE(Play(broken, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-99/100"}, "0123more\nand mo"}));
        EXPECT_FALSE(broken.WholeMayHelp());  // a usable answer cut short: a transfer failure
    }
    TLogReceiver next(&kept, Request("1"), kNoLimit);
    EXPECT_EQ(next.RangeFrom(), 8);
    ASSERT_TRUE(Play(next, {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 8-12/13"}, "0123\n"}));
    bool askWhole = true;
    const TFetchResult r = next.Finish(&askWhole);
    EXPECT_FALSE(askWhole);
    EXPECT_EQ(r.Plik, QStringList({"abc", "def", "0123"}));
    EXPECT_TRUE(r.Torn.isNull());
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

}  // namespace
