#pragma once

#include "Fetch.h"

#include <QByteArray>
#include <QStringList>

#include <deque>
#include <vector>

// Turns a body that arrives in chunks into lines, while it streams in: Windows-1250, split
// at CR LF, CR and LF, no empty line for a final break. NUL bytes are padding, not text: they
// are skipped wherever they stand (a preallocated log ends in them, a log truncated under a
// writer that does not append starts with them) and end neither a line nor the text. The
// last line of a text that ends without a break is handed apart (Torn): it is still being
// written.
//
// Bounds: a line keeps its first kMaxLineChars characters, and no more of it is ever held.
// Past `limit` bytes of text only the newest `limit` count, from the first line break in
// them on: a line is kept when it starts after the first (total - limit) bytes. And a line
// costs more than its text (a string, its place in the list): at most maxLines lines are kept,
// the newest (unless given, limit / kLineCost but not fewer than kMinLines), so a body of
// bare line breaks costs no more than a log. Lines
// that fall out are let go as the stream goes; where the number of lines bounds what is kept,
// the result says how many were let go (LinesLeftOut).
//
// A sink may also be kept between downloads of a growing text: Result hands out what it
// has without letting go of it, and a Continuation fed the bytes that came since gives the
// same lines as one sink fed the whole text, once it is Appended.
class TLineSink {
public:
    static constexpr qint64 kLineCost = 256;
    static constexpr qsizetype kMinLines = qsizetype(1) << 17;

    explicit TLineSink(qint64 limit, qsizetype maxLines = 0);

    void Reset();
    void Feed(const char* p, qsizetype n);
    // The lines, the torn line and the size; the sink is empty afterwards.
    TFetchResult Finish();
    // The same, and the sink keeps them: Plik shares the sink's list, so handing it out
    // copies nothing, and a later Append copies it only while a caller still holds it.
    TFetchResult Result();
    // An empty sink that goes on where this one stands (the open line, the position):
    // feed it the bytes that follow, then Append it here. This sink is not changed, so a
    // continuation that is dropped leaves it as it was.
    TLineSink Continuation() const;
    void Append(TLineSink&& next);

    qint64 Size() const { return total_; }  // bytes of the text so far (NUL bytes not counted)

private:
    struct Span {
        qsizetype At;      // in the chunk
        qsizetype Length;
        unsigned Flags;
        char Width;  // of its break
    };

    void FeedText(const char* p, qsizetype n);  // n bytes without a NUL
    void EmitSpans(const char* p, qint64 base);
    void Carry(const char* p, qsizetype len, unsigned flags, qint64 start);
    QString TakeCarry();
    bool TornKept() const;
    void Add(QString line, qint64 start, char width);
    void DropOld();

    qint64 limit_;
    qsizetype maxLines_;             // lines kept at most
    qint64 leftOut_ = 0;             // complete lines let go
    qint64 total_ = 0;               // bytes of the text so far
    qint64 breaks_ = 0;              // line breaks in it (a CR LF is one)
    qint64 breakBytes_ = 0;          // ... and their bytes
    std::vector<Span> spans_;        // the complete lines of the chunk being fed
    QStringList lines_;
    QByteArray widths_;              // each line's break: 1 or 2 bytes
    bool crLfAcross_ = false;        // a continuation's first LF ended a CR LF of the sink before it
    std::deque<qint64> starts_;      // where each line starts in the text
    bool pendingCr_ = false;         // the last chunk ended with a CR
    bool carrying_ = false;          // a line is open across chunks
    QByteArray carry_;               // its first bytes, at most kMaxLineChars
    unsigned carryFlags_ = 0;
    qint64 carryStart_ = 0;
};

// A whole body at once, as a download of it gives it; limit as for TLineSink.
TFetchResult DecodeBody(const char* data, qsizetype size, qint64 limit, qsizetype maxLines = 0);
