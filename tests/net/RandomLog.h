#pragma once

#include <QByteArray>

#include <random>

// Random bytes shaped like a log and its accidents: short lines of ASCII and Windows-1250
// letters, ended by CR LF, LF or a lone CR, now and then an empty line, a line over the
// line cap, or (when asked for) a NUL.
class RandomLog {
public:
    explicit RandomLog(unsigned seed) : rng_(seed) {}

    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    QByteArray Text(int length)
    {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789 |.:-ABCXYZ\xA5\xB9\xA3\xB3\x8C\x9C\xBF\xAF\xEA\xF3";
        QByteArray t;
        t.reserve(length);
        for (int i = 0; i < length; ++i)
            t += kLetters[Below(int(sizeof kLetters) - 1)];
        return t;
    }

    QByteArray Break()
    {
        switch (Below(6)) {
        case 0:
            return "\n";
        case 1:
            return "\r";
        default:
            return "\r\n";
        }
    }

    QByteArray Line()
    {
        const int kind = Below(40);
        if (kind == 0)
            return Break();                          // an empty line
        if (kind == 1)
            return Text(4090 + Below(20)) + Break();  // about the line cap
        return Text(1 + Below(60)) + Break();
    }

    QByteArray Lines(int count)
    {
        QByteArray b;
        for (int i = 0; i < count; ++i)
            b += Line();
        return b;
    }

    // Lines, and sometimes a last line without its break.
    QByteArray Body(int lines, bool withNul = false)
    {
        QByteArray b = Lines(lines);
        if (Below(3) == 0)
            b += Text(1 + Below(30));
        if (withNul && !b.isEmpty())
            b.insert(Below(int(b.size())), '\0');
        return b;
    }

private:
    std::mt19937 rng_;
};
