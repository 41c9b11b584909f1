/*
 * Aborts the process with a readable message when a property fails, and builds the excerpts such
 * messages carry. A target computes a result, compares it with the expected one, and passes the
 * outcome to the macro, which adds the condition, file and line before handing over to the
 * function that aborts. The formatting helpers cut long input, so they are for reading only:
 * comparisons must use the full values.
 */
#pragma once

// What the fuzz targets share: a property that does not hold ends the run the way a crash does
// (libFuzzer keeps the input), after saying what differs; and two download results compared in
// every part.

#include "Fetch.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void FuzzFail(const QString& what)
{
    std::fprintf(stderr, "\n*** property failed: %s\n", qPrintable(what));
    // abort() need not flush stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// The message is built only when the property fails.
#define FUZZ_REQUIRE(condition, message)                                                                     \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            FuzzFail(QStringLiteral("%1 (%2:%3): %4").arg(QStringLiteral(#condition), QStringLiteral(__FILE__), \
                                                          QString::number(__LINE__), (message)));            \
    } while (false)

inline QString Shown(const QString& text)
{
    // The cut counts UTF-16 units: 300 are shown whole, 301 become the first 300 and "...".
    return '"' + (text.size() > 300 ? text.left(300) + "..." : text) + '"';
}

inline QString Shown(const QStringList& lines)
{
    QStringList out;
    for (const QString& l : lines.mid(0, 40))
        out << Shown(l);
    // The count is of the full list: 41 lines give 40 excerpts, then ", ...]" and "(41 lines)".
    return '[' + out.join(", ") + (lines.size() > 40 ? ", ...]" : "]") + " (" + QString::number(lines.size()) + " lines)";
}

// The first part in which two results differ, or empty.
inline QString Difference(const TFetchResult& got, const TFetchResult& expected)
{
    auto number = [](const char* name, qint64 a, qint64 b) {
        return QStringLiteral("%1 %2, expected %3").arg(QLatin1String(name)).arg(a).arg(b);
    };
    if (got.Error != expected.Error)
        return "Error " + Shown(got.Error) + ", expected " + Shown(expected.Error);
    if (got.Plik != expected.Plik)
        return "Plik " + Shown(got.Plik) + ",\n  expected " + Shown(expected.Plik);
    // QString's == takes null and empty as equal, so nullness is compared separately and printed
    // as null against "".
    if (got.Torn != expected.Torn || got.Torn.isNull() != expected.Torn.isNull())
        return "Torn " + (got.Torn.isNull() ? QStringLiteral("null") : Shown(got.Torn)) + ", expected "
               + (expected.Torn.isNull() ? QStringLiteral("null") : Shown(expected.Torn));
    if (got.Size != expected.Size)
        return number("Size", got.Size, expected.Size);
    if (got.Breaks != expected.Breaks)
        return number("Breaks", got.Breaks, expected.Breaks);
    if (got.BreakBytes != expected.BreakBytes)
        return number("BreakBytes", got.BreakBytes, expected.BreakBytes);
    // Raw bytes may be unprintable, hence the hex.
    if (got.BreakWidths != expected.BreakWidths)
        return "BreakWidths " + QString::fromLatin1(got.BreakWidths.toHex()) + ", expected "
               + QString::fromLatin1(expected.BreakWidths.toHex());
    if (got.TornBytes != expected.TornBytes)
        return number("TornBytes", got.TornBytes, expected.TornBytes);
    if (got.LinesLeftOut != expected.LinesLeftOut)
        return number("LinesLeftOut", got.LinesLeftOut, expected.LinesLeftOut);
    if (got.CatchingUp != expected.CatchingUp)
        return number("CatchingUp", got.CatchingUp, expected.CatchingUp);
    // Each message above starts with a field name, so an empty string can only mean no difference.
    return QString();
}

inline QString Hex(const QByteArray& bytes)
{
    // 400 bytes give 1199 characters: two digits each and 399 spaces.
    return QString::fromLatin1(bytes.left(400).toHex(' ')) + (bytes.size() > 400 ? " ..." : "");
}
