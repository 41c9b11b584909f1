#include "DateTime.h"

#include <cmath>

namespace {
const qint64 kEpochJulianDay = QDate(1899, 12, 30).toJulianDay();
constexpr qint64 kMsPerDay = 86400000;
}  // namespace

TDateTime ToDayCount(const QDateTime& local)
{
    const QDateTime l = local.toLocalTime();
    return double(l.date().toJulianDay() - kEpochJulianDay) + double(l.time().msecsSinceStartOfDay()) / kMsPerDay;
}

QDateTime FromDayCount(TDateTime value)
{
    double whole = std::floor(value);
    auto ms = static_cast<qint64>(std::llround((value - whole) * kMsPerDay));
    if (ms >= kMsPerDay) {
        whole += 1;
        ms -= kMsPerDay;
    }
    const QDate date = QDate::fromJulianDay(kEpochJulianDay + static_cast<qint64>(whole));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

QString FormatDateTime(TDateTime value)
{
    return FromDayCount(value).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

TDateTime TSystemClock::Now() const
{
    return ToDayCount(QDateTime::currentDateTime());
}
