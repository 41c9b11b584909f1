#include "DateTime.h"

#include <gtest/gtest.h>

TEST(DateTime, DayCountsFromTheEpoch)
{
    EXPECT_EQ(ToDayCount(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    EXPECT_EQ(ToDayCount(QDateTime(QDate(1900, 1, 1), QTime(18, 0))), 2.75);
    EXPECT_EQ(ToDayCount(QDateTime(QDate(2016, 4, 8), QTime(0, 0))), 42468.0);
}

TEST(DateTime, RoundTripAndPrintedForm)
{
    const QDateTime t(QDate(2026, 12, 15), QTime(23, 59, 59, 999));
    EXPECT_EQ(FromDayCount(ToDayCount(t)), t);
    EXPECT_EQ(FormatDateTime(ToDayCount(QDateTime(QDate(2016, 4, 8), QTime(9, 5, 7)))), "2016-04-08 09:05:07");
    // A fraction that rounds up to the next midnight does not print 24:00:00.
    EXPECT_EQ(FormatDateTime(42468.0 - 1e-10), "2016-04-08 00:00:00");
}
