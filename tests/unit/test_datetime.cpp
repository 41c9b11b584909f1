#include "DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

TEST(DateTime, PrintedAsWrittenWhateverTheTimeZone)
{
    // 02:30 on the night the clocks in Warsaw go forward does not exist there; a stamp may still
    // say so, and it prints as it stands.
    const QByteArray tz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Warsaw");
    tzset();
    const double day = double(QDate(2026, 3, 29).toJulianDay() - QDate(1899, 12, 30).toJulianDay());
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {day + 2.5 / 24, "2026-03-29 02:30:00"},
        {day + 1.0 - 1.0 / 86400, "2026-03-29 23:59:59"},
        {double(QDate(1, 1, 1).toJulianDay() - QDate(1899, 12, 30).toJulianDay()), "0001-01-01 00:00:00"},
        {double(QDate(2024, 2, 29).toJulianDay() - QDate(1899, 12, 30).toJulianDay()) + 0.5, "2024-02-29 12:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(c.value), c.text);
    if (hadTz)
        qputenv("TZ", tz);
    else
        qunsetenv("TZ");
    tzset();
}
