#include "DateTime.h"

#include <cmath>

namespace {
// QDate(1899, 12, 30).toJulianDay(), as a constant: a day count taken during another file's static
// initialisation must not find it still 0.
constexpr qint64 kEpochJulianDay = 2415019;
constexpr qint64 kMsPerDay = 86400000;
}  // namespace

TDateTime ToDayCount(const QDateTime& local)
{
    const QDateTime l = local.toLocalTime();
    return double(l.date().toJulianDay() - kEpochJulianDay) + double(l.time().msecsSinceStartOfDay()) / kMsPerDay;
}

namespace {
// The date of a day count, and the milliseconds into that day (a fraction that rounds up to the
// next midnight counts as that midnight).
QDate SplitDayCount(TDateTime value, int* msOfDay)
{
    double whole = std::floor(value);
    auto ms = static_cast<qint64>(std::llround((value - whole) * kMsPerDay));
    if (ms >= kMsPerDay) {
        whole += 1;
        ms -= kMsPerDay;
    }
    *msOfDay = static_cast<int>(ms);
    return QDate::fromJulianDay(kEpochJulianDay + static_cast<qint64>(whole));
}
}  // namespace

QDateTime FromDayCount(TDateTime value)
{
    int ms = 0;
    const QDate date = SplitDayCount(value, &ms);
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(ms));
}

QString FormatDateTime(TDateTime value)
{
    // The date and the wall-clock time as they stand, with no time zone: a stamp inside a
    // daylight-saving gap prints as written.
    int ms = 0;
    const QDate date = SplitDayCount(value, &ms);
    return date.toString(u"yyyy-MM-dd") + u' ' + QTime::fromMSecsSinceStartOfDay(ms).toString(u"HH:mm:ss");
}

TDateTime TSystemClock::Now() const
{
    return ToDayCount(QDateTime::currentDateTime());
}
