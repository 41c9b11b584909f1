#pragma once

// What the net tests share to compare downloads: texts printed as text in failure messages,
// and two results expected to be the same in every part.

#include "Fetch.h"

#include <QString>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void ExpectSame(const TFetchResult& got, const TFetchResult& expected)
{
    EXPECT_EQ(got.Error, expected.Error);
    EXPECT_EQ(got.Plik, expected.Plik);
    EXPECT_EQ(got.Torn, expected.Torn);
    EXPECT_EQ(got.Torn.isNull(), expected.Torn.isNull());
    EXPECT_EQ(got.Size, expected.Size);
    EXPECT_EQ(got.Breaks, expected.Breaks);
    EXPECT_EQ(got.BreakBytes, expected.BreakBytes);
    EXPECT_EQ(got.BreakWidths, expected.BreakWidths);
    EXPECT_EQ(got.TornBytes, expected.TornBytes);
    EXPECT_EQ(got.LinesLeftOut, expected.LinesLeftOut);
}
