// The line sink fed a body in pieces, and across downloads (a sink continued by the bytes that
// came since), against the one-shot decode of the same bytes.
//
// Input: the body, then the control bytes at the end:
//   ... body ... | limit | flags | piece 1 ... piece n | n
// n (0-31) piece bytes cut the body: the low 7 bits give a piece's size, the high bit ends a
// download after it (the rest goes into a continuation). flags: bit 0 stretches the body (it is
// repeated up to about 9 KB, for lines past the line cap), bit 1 drops a continuation fed the next
// piece after each download (the sink must stay as it was), bit 2 holds each download's result
// while the next one is appended (it must not change). limit: the newest bytes that count.

#include "FuzzCheck.h"
#include "LineSink.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();

qint64 Limit(unsigned char b)
{
    static const qint64 kLimits[] = {kNoLimit, 1, 2, 3, 4, 5, 7, 8, 13, 64, 100, 4095, 4096, 4097, 8193};
    constexpr unsigned kTable = sizeof kLimits / sizeof kLimits[0];
    return b < kTable ? kLimits[b] : qint64(b - kTable + 1) * 3;
}

qsizetype PieceSize(unsigned char b)
{
    const unsigned low = b & 0x7F;
    return low < 100 ? qsizetype(low) : qsizetype(low - 99) * 301;  // 0 (an empty chunk) .. about 8 KB
}

// What a result may hold for the bytes it came from. Every result the target sees passes here,
// so a bound on what the sink keeps is one more check in this one place.
void CheckSinkBounds(const TFetchResult& r, const QByteArray& text, qint64 limit)
{
    // A line costs more than its text: no more lines are kept than the bound allows, and lines
    // are said left out only where that bound was reached.
    const qint64 maxLines = std::max<qint64>(limit / TLineSink::kLineCost, TLineSink::kMinLines);
    FUZZ_REQUIRE(r.Plik.size() <= maxLines, QStringLiteral("%1 lines kept, at most %2").arg(r.Plik.size()).arg(maxLines));
    FUZZ_REQUIRE(r.LinesLeftOut == 0 || r.Plik.size() == maxLines,
                 QStringLiteral("%1 lines left out with %2 kept").arg(r.LinesLeftOut).arg(r.Plik.size()));
    FUZZ_REQUIRE(r.BreakWidths.size() == r.Plik.size(),
                 QStringLiteral("%1 widths for %2 lines").arg(r.BreakWidths.size()).arg(r.Plik.size()));
    for (char w : r.BreakWidths)
        FUZZ_REQUIRE(w == 1 || w == 2, QStringLiteral("a break of %1 bytes").arg(int(w)));
    for (const QString& line : r.Plik)
        FUZZ_REQUIRE(line.size() <= kMaxLineChars, QStringLiteral("a line of %1 characters").arg(line.size()));
    FUZZ_REQUIRE(r.Torn.size() <= kMaxLineChars, QStringLiteral("a torn line of %1 characters").arg(r.Torn.size()));
    FUZZ_REQUIRE(r.Plik.size() <= r.Breaks, QStringLiteral("%1 lines, %2 breaks").arg(r.Plik.size()).arg(r.Breaks));
    FUZZ_REQUIRE(r.Size == text.size() - text.count('\0'),
                 QStringLiteral("Size %1 of %2 bytes of text").arg(r.Size).arg(text.size() - text.count('\0')));
}

void RequireSame(const TFetchResult& got, const QByteArray& text, qint64 limit, const char* what)
{
    const TFetchResult expected = DecodeBody(text.constData(), text.size(), limit);
    const QString diff = Difference(got, expected);
    FUZZ_REQUIRE(diff.isEmpty(), QStringLiteral("%1 after %2 bytes (limit %3): %4\n  bytes: %5")
                                     .arg(QLatin1String(what))
                                     .arg(text.size())
                                     .arg(limit)
                                     .arg(diff, Hex(text)));
    CheckSinkBounds(got, text, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const size_t n = data[size - 1] % 32;
    if (size < n + 3)
        return 0;
    const uint8_t* pieces = data + size - 1 - n;
    const uint8_t flags = pieces[-1];
    const qint64 limit = Limit(pieces[-2]);
    QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size - n - 3));
    if ((flags & 1) && !body.isEmpty()) {
        const QByteArray once = body;
        while (body.size() < 9000)
            body += once;
    }
    const bool dropContinuations = flags & 2;
    const bool holdResults = flags & 4;

    const TFetchResult oneShot = DecodeBody(body.constData(), body.size(), limit);
    CheckSinkBounds(oneShot, body, limit);

    // The cuts: the given pieces, then the rest in one.
    std::vector<std::pair<qsizetype, bool>> cuts;  // end of a piece, a download ends there
    qsizetype at = 0;
    for (size_t i = 0; i < n && at < body.size(); ++i) {
        at = std::min(body.size(), at + PieceSize(pieces[i]));
        cuts.emplace_back(at, (pieces[i] & 0x80) != 0);
    }
    if (cuts.empty() || cuts.back().first < body.size())
        cuts.emplace_back(body.size(), false);

    // One sink fed every piece.
    {
        TLineSink sink(limit);
        qsizetype from = 0;
        for (const auto& [end, unused] : cuts) {
            sink.Feed(body.constData() + from, end - from);
            from = end;
        }
        RequireSame(sink.Finish(), body, limit, "one sink fed in pieces");
    }

    // A sink kept across downloads: each download's pieces go into a continuation, appended when
    // the download ends; what the kept sink hands out then is the decode of the text so far.
    TLineSink kept(limit);
    TLineSink more = kept.Continuation();
    TFetchResult held;  // a result a caller still holds while the next download comes
    qsizetype heldEnd = -1;
    qsizetype from = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        const auto [end, downloadEnds] = cuts[i];
        more.Feed(body.constData() + from, end - from);
        from = end;
        if (!downloadEnds && i + 1 < cuts.size())
            continue;
        kept.Append(std::move(more));
        const TFetchResult now = kept.Result();
        RequireSame(now, body.left(end), limit, "a sink continued across downloads");
        if (heldEnd >= 0)
            RequireSame(held, body.left(heldEnd), limit, "a result held while the sink went on");
        if (holdResults) {
            held = now;
            heldEnd = end;
        }
        if (dropContinuations && i + 1 < cuts.size()) {
            // A download that is not used: the sink it went on from stays as it was.
            {
                TLineSink dropped = kept.Continuation();
                dropped.Feed(body.constData() + end, cuts[i + 1].first - end);
                dropped.Result();
            }
            RequireSame(kept.Result(), body.left(end), limit, "a sink after a dropped continuation");
        }
        more = kept.Continuation();
    }
    RequireSame(kept.Finish(), body, limit, "the continued sink at its end");
    return 0;
}
