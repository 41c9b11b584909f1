#include "LineSink.h"

#include "Ansi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bytes are widened to code units as Latin-1 does, which gives the code page's code units
// below 0x80; the few bytes above are then replaced from the code page's table.
//
// The lines that one chunk completes share one block of memory: each is a QString of its
// own (copy-on-write as always, ended by a 0 as always) that holds a reference to the
// block, so that a chunk costs one allocation instead of one per line, and no line pays
// for an allocation's header and rounding. The block goes with its last line.

namespace {

enum : unsigned { kHigh = 1 };

// Index of the next CR or LF at or after `i` (or `size`); *flags collects kHigh for a byte
// above 0x7F on the way.
qsizetype FindBreak(const char* data, qsizetype i, qsizetype size, unsigned* flags)
{
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned breaks = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
        const unsigned hi = unsigned(_mm_movemask_epi8(v));
        const unsigned before = breaks ? (1u << __builtin_ctz(breaks)) - 1 : 0xFFFFu;
        if (hi & before)
            *flags |= kHigh;
        if (breaks)
            return i + __builtin_ctz(breaks);
        i += 16;
    }
#endif
    for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b == '\r' || b == '\n')
            return i;
        if (b >= 0x80)
            *flags |= kHigh;
    }
    return size;
}

unsigned HighFlag(const char* p, qsizetype len)
{
    for (qsizetype i = 0; i < len; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80)
            return kHigh;
    return 0;
}

// The code page's code units of the bytes 0x80 to 0xFF, taken from AnsiDecode once.
const std::array<char16_t, 128>& HighTable()
{
    static const std::array<char16_t, 128> table = [] {
        char bytes[128];
        for (int i = 0; i < 128; ++i)
            bytes[i] = char(0x80 + i);
        const QString text = AnsiDecode(bytes, 128);
        std::array<char16_t, 128> t{};
        for (int i = 0; i < 128; ++i)
            t[size_t(i)] = text[i].unicode();
        return t;
    }();
    return table;
}

// The code units of len bytes (at most kMaxLineChars) written to out.
void DecodeInto(char16_t* out, const char* p, qsizetype len, unsigned flags)
{
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; i < len; ++i)
        out[i] = static_cast<unsigned char>(p[i]);
    if (!(flags & kHigh))
        return;
    const auto& table = HighTable();
    i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= len; i += 16) {
        unsigned high = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
        while (high) {
            const int k = __builtin_ctz(high);
            high &= high - 1;
            out[i + k] = table[static_cast<unsigned char>(p[i + k]) - 0x80];
        }
    }
#endif
    for (; i < len; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b >= 0x80)
            out[i] = table[b - 0x80];
    }
}

// One line in a string of its own.
QString Decode(const char* p, qsizetype len, unsigned flags)
{
    len = std::min(len, kMaxLineChars);
    QString text(len, Qt::Uninitialized);
    DecodeInto(text.data_ptr().data(), p, len, flags);
    return text;
}

}  // namespace

TLineSink::TLineSink(qint64 limit, qsizetype maxLines)
    : limit_(std::max<qint64>(limit, 1)),
      maxLines_(maxLines > 0 ? maxLines
                             : qsizetype(std::clamp<qint64>(limit_ / kLineCost, kMinLines,
                                                            std::numeric_limits<qsizetype>::max())))
{
}

void TLineSink::Reset()
{
    *this = TLineSink(limit_, maxLines_);
}

void TLineSink::Feed(const char* p, qsizetype n)
{
    if (n <= 0)
        return;
    const char* nul = static_cast<const char*>(std::memchr(p, 0, size_t(n)));
    if (!nul) {
        FeedText(p, n);
        return;
    }
    // NUL bytes are padding (a preallocated log, the hole a copytruncate leaves before the
    // writer's offset): the text is what remains without them.
    const char* end = p + n;
    while (p < end) {
        if (!nul)
            nul = end;
        if (nul > p)
            FeedText(p, nul - p);
        p = nul;
        while (p < end && *p == 0)
            ++p;
        nul = p < end ? static_cast<const char*>(std::memchr(p, 0, size_t(end - p))) : nullptr;
    }
}

void TLineSink::FeedText(const char* p, qsizetype n)
{
    const qint64 base = total_;
    total_ += n;
    spans_.clear();
    qsizetype i = 0;
    if (pendingCr_) {
        pendingCr_ = false;
        if (p[0] == '\n') {
            i = 1;  // the second half of a CR LF cut by the chunk boundary
            ++breakBytes_;
            if (!widths_.isEmpty())
                widths_.back() = 2;
            else
                crLfAcross_ = true;  // the line is the sink's this one continues
        }
    }
    while (i < n) {
        unsigned flags = 0;
        const qsizetype end = FindBreak(p, i, n, &flags);
        if (end == n) {
            Carry(p + i, n - i, flags, base + i);
            break;
        }
        // The break: LF, CR LF or CR; a CR at the chunk's end may be the first half of a CR LF,
        // whose LF comes with the next chunk.
        const bool crAtEnd = p[end] == '\r' && end + 1 == n;
        const char width = p[end] == '\r' && !crAtEnd && p[end + 1] == '\n' ? 2 : 1;
        if (carrying_) {
            // Only the chunk's first line can be open from before: it comes first.
            Carry(p + i, end - i, flags, base + i);
            const qint64 start = carryStart_;
            Add(TakeCarry(), start, width);
        } else {
            spans_.push_back({i, end - i, flags, width});
        }
        ++breaks_;
        breakBytes_ += width;
        pendingCr_ = crAtEnd;
        i = crAtEnd ? n : end + width;
    }
    EmitSpans(p, base);
    DropOld();
}

// The chunk's complete lines, in one block.
void TLineSink::EmitSpans(const char* p, qint64 base)
{
    if (spans_.empty())
        return;
    // Only the newest maxLines_ of the chunk's lines can be kept.
    size_t first = 0;
    if (qsizetype(spans_.size()) > maxLines_) {
        first = spans_.size() - size_t(maxLines_);
        leftOut_ += qint64(first);
    }
    qsizetype units = 0;
    int texts = 0;
    for (size_t k = first; k < spans_.size(); ++k) {
        if (spans_[k].Length > 0) {
            units += std::min(spans_[k].Length, kMaxLineChars) + 1;
            ++texts;
        }
    }
    // An empty line is the one static empty string: it costs no block and no reference.
    static const QString empty = QStringLiteral("");
    QString block(units, Qt::Uninitialized);
    QStringPrivate& shared = block.data_ptr();
    char16_t* out = shared.data();
    // One reference per line, taken at once: nothing else holds the block yet.
    if (texts > 0)
        shared.d_ptr()->ref_.fetchAndAddRelaxed(texts);
    for (size_t k = first; k < spans_.size(); ++k) {
        const Span& s = spans_[k];
        if (s.Length == 0) {
            Add(empty, base + s.At, s.Width);
            continue;
        }
        const qsizetype len = std::min(s.Length, kMaxLineChars);
        DecodeInto(out, p + s.At, len, s.Flags);
        out[len] = 0;
        Add(QString(QStringPrivate(shared.d_ptr(), out, len)), base + s.At, s.Width);
        out += len + 1;
    }
}

TFetchResult TLineSink::Finish()
{
    TFetchResult r;
    if (TornKept()) {
        r.TornBytes = total_ - carryStart_;
        r.Torn = TakeCarry();
    }
    DropOld();
    r.LinesLeftOut = lines_.size() >= maxLines_ ? leftOut_ : 0;
    r.Plik = std::move(lines_);
    r.BreakWidths = std::move(widths_);
    r.Size = total_;
    r.Breaks = breaks_;
    r.BreakBytes = breakBytes_;
    Reset();
    return r;
}

TFetchResult TLineSink::Result()
{
    TFetchResult r;
    if (TornKept()) {
        r.TornBytes = total_ - carryStart_;
        r.Torn = Decode(carry_.constData(), carry_.size(), carryFlags_);
    }
    DropOld();
    r.LinesLeftOut = lines_.size() >= maxLines_ ? leftOut_ : 0;
    r.Plik = lines_;
    r.BreakWidths = widths_;
    r.Size = total_;
    r.Breaks = breaks_;
    r.BreakBytes = breakBytes_;
    return r;
}

TLineSink TLineSink::Continuation() const
{
    TLineSink next(limit_, maxLines_);
    next.total_ = total_;
    next.leftOut_ = leftOut_;
    next.breaks_ = breaks_;
    next.breakBytes_ = breakBytes_;
    next.pendingCr_ = pendingCr_;
    next.carrying_ = carrying_;
    next.carry_ = carry_;
    next.carryFlags_ = carryFlags_;
    next.carryStart_ = carryStart_;
    return next;
}

void TLineSink::Append(TLineSink&& next)
{
    // One by one: the list grows geometrically, where a reserve for a few lines would
    // reallocate it at its exact size every time.
    for (QString& line : next.lines_)
        lines_.append(std::move(line));
    if (next.crLfAcross_ && !widths_.isEmpty())
        widths_.back() = 2;
    widths_.append(next.widths_);
    starts_.insert(starts_.end(), next.starts_.begin(), next.starts_.end());
    total_ = next.total_;
    leftOut_ = next.leftOut_;
    breaks_ = next.breaks_;
    breakBytes_ = next.breakBytes_;
    pendingCr_ = next.pendingCr_;
    carrying_ = next.carrying_;
    carry_ = std::move(next.carry_);
    carryFlags_ = next.carryFlags_;
    carryStart_ = next.carryStart_;
    next.Reset();
    DropOld();
}

void TLineSink::Carry(const char* p, qsizetype len, unsigned flags, qint64 start)
{
    if (!carrying_) {
        carrying_ = true;
        carryStart_ = start;
        carryFlags_ = 0;
        carry_.clear();
    }
    const qsizetype room = kMaxLineChars - carry_.size();
    if (room <= 0)
        return;
    const qsizetype take = std::min(room, len);
    carryFlags_ |= take == len ? flags : HighFlag(p, take);
    carry_.append(p, take);
}

// The open line of a text that ends here is handed out as torn unless it starts before the
// newest `limit` bytes.
bool TLineSink::TornKept() const
{
    return carrying_ && (total_ <= limit_ || carryStart_ > total_ - limit_);
}

QString TLineSink::TakeCarry()
{
    QString line = Decode(carry_.constData(), carry_.size(), carryFlags_);
    carry_.clear();
    carrying_ = false;
    return line;
}

void TLineSink::Add(QString line, qint64 start, char width)
{
    lines_.append(std::move(line));
    starts_.push_back(start);
    widths_.append(width);
}

void TLineSink::DropOld()
{
    const qsizetype lines = qsizetype(starts_.size());
    if (total_ <= limit_ && lines <= maxLines_)
        return;
    qsizetype old = 0;
    if (total_ > limit_) {
        const qint64 cut = total_ - limit_;
        while (old < lines && starts_[size_t(old)] <= cut)
            ++old;
    }
    if (lines - old > maxLines_)
        old = lines - maxLines_;
    leftOut_ += old;
    if (old > 0) {
        lines_.remove(0, old);
        widths_.remove(0, old);
        starts_.erase(starts_.begin(), starts_.begin() + old);
    }
}

TFetchResult DecodeBody(const char* data, qsizetype size, qint64 limit, qsizetype maxLines)
{
    TLineSink sink(limit, maxLines);
    sink.Feed(data, size);
    return sink.Finish();
}
