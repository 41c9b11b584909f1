#include "DateTime.h"

#include <cmath>
#include <iterator>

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
    // The date and the wall-clock time as they stand. No time zone takes part: a stamp inside a
    // daylight-saving gap prints as written, and no zone lookup is paid per line.
    double whole = std::floor(value);
    auto ms = static_cast<qint64>(std::llround((value - whole) * kMsPerDay));
    if (ms >= kMsPerDay) {
        whole += 1;
        ms -= kMsPerDay;
    }
    const QDate date = QDate::fromJulianDay(kEpochJulianDay + static_cast<qint64>(whole));
    int y = 0, m = 0, d = 0;
    date.getDate(&y, &m, &d);
    if (!date.isValid() || y < 1 || y > 9999)
        return date.toString(u"yyyy-MM-dd") + u' ' + QTime::fromMSecsSinceStartOfDay(int(ms)).toString(u"HH:mm:ss");
    const int secs = int(ms / 1000);
    const int parts[] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10, -1, m / 10, m % 10, -1, d / 10, d % 10, -2,
                         secs / 36000, secs / 3600 % 10, -3, secs / 60 % 60 / 10, secs / 60 % 10, -3,
                         secs % 60 / 10, secs % 10};
    QString text(std::size(parts), Qt::Uninitialized);
    QChar* out = text.data();
    for (int p : parts)
        *out++ = p == -1 ? u'-' : p == -2 ? u' ' : p == -3 ? u':' : QChar(u'0' + p);
    return text;
}

TDateTime TSystemClock::Now() const
{
    return ToDayCount(QDateTime::currentDateTime());
}
