#pragma once

#include <QDateTime>
#include <QString>

// Local date-times as day counts: days since 1899-12-30, the fraction is the time of day.
using TDateTime = double;

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMinutesPerDay = 1440.0;

TDateTime ToDayCount(const QDateTime& local);
QDateTime FromDayCount(TDateTime value);

// The form in which date-times are shown and stamps are parsed: yyyy-MM-dd HH:mm:ss.
QString FormatDateTime(TDateTime value);

// "now", replaceable in tests.
class TClock {
public:
    virtual ~TClock() = default;
    virtual TDateTime Now() const = 0;
};

class TSystemClock final : public TClock {
public:
    TDateTime Now() const override;
};
