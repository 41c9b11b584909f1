#pragma once

#include "DateTime.h"

// A clock that says what the test tells it.
class FakeClock final : public TClock {
public:
    explicit FakeClock(TDateTime now = 0) : now_(now) {}
    TDateTime Now() const override
    {
        ++reads;
        return now_;
    }
    mutable int reads = 0;  // how often Now() was asked
    void set(TDateTime now) { now_ = now; }
    void advanceSeconds(double s) { now_ += s / kSecondsPerDay; }
    void advanceMinutes(double m) { now_ += m / kMinutesPerDay; }

private:
    TDateTime now_;
};

// Day count of a local date-time, for readable fixtures.
inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return ToDayCount(QDateTime(QDate(y, mo, d), QTime(h, mi, s)));
}
