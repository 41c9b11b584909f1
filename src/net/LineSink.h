#pragma once

#include "Fetch.h"

#include <QByteArray>
#include <QStringList>

#include <deque>

// Turns a body that arrives in chunks into lines, while it streams in: Windows-1250, split
// at CR LF, CR and LF, no empty line for a final break, the text ending at its first NUL
// (which ends the last line as a break would). The last line of a text that ends without
// a break is handed apart (Torn): it is still being written.
//
// Bounds: a line keeps its first kMaxLineChars characters, and no more of it is ever held.
// Past `limit` bytes only the newest `limit` count, from the first line break in them on:
// a line is kept when it starts after the first (total - limit) bytes. Lines that fall out
// of that window are let go as the stream goes.
class TLineSink {
public:
    explicit TLineSink(qint64 limit);

    void Reset();
    void Feed(const char* p, qsizetype n);
    // The lines, the torn line and the size; the sink is empty afterwards.
    TFetchResult Finish();

private:
    struct Line {
        QString Text;
        qint64 Start;  // byte offset of the line in the body
    };

    void Emit(const char* p, qsizetype len, unsigned flags, qint64 start);
    void Carry(const char* p, qsizetype len, unsigned flags, qint64 start);
    QString TakeCarry();
    void EndAtNul(const char* p, qsizetype from, qsizetype nul, qint64 base);
    void DropOld();

    qint64 limit_;
    qint64 total_ = 0;               // bytes of the text so far
    bool ended_ = false;             // a NUL ended the text: the rest is not text
    std::deque<Line> lines_;         // the list is built once, at its final size, in Finish
    bool pendingCr_ = false;         // the last chunk ended with a CR
    bool carrying_ = false;          // a line is open across chunks
    QByteArray carry_;               // its first bytes, at most kMaxLineChars
    unsigned carryFlags_ = 0;
    qint64 carryStart_ = 0;
};

// A whole body at once, as a download of it gives it; limit as for TLineSink.
TFetchResult DecodeBody(const char* data, qsizetype size, qint64 limit);
