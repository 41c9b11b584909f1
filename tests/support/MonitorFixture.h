#pragma once

// What the tests of the monitoring cycle write their logs and expectations with.

#include "DateTime.h"
#include "FakeClock.h"
#include "Monitor.h"

#include <QDateTime>
#include <QString>

#include <ostream>

// Readable failures: texts as text.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace monitor_fixture {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;

// A line of the agent's log for device dev at moment t.
inline QString Line(const QString& dev, TDateTime t, const QString& period = "5", const QString& detail = "X",
                    const QString& event = "E")
{
    const QDateTime dt = FromDayCount(t);
    return dev + "|" + detail + "|" + event + "|" + dt.toString("dd.MM.yyyy") + "|" + dt.toString("HH:mm:ss") + "|M|" +
           period + "|";
}

// The event pane's line for it (detail "X", message "M").
inline QString EventLine(const QString& server, const QString& dev, TDateTime t, const QString& event = "E")
{
    return FormatDateTime(t) + "  " + server + " -> " + dev + " X " + event + " :M";
}

inline const QString kSeparator(113, u'-');

class FakeTimer : public TMonitorTimer {
public:
    int interval = 10000;
    bool enabled = false;
    int intervalSets = 0;
    int Interval() const override { return interval; }
    void SetInterval(int ms) override
    {
        interval = ms;
        ++intervalSets;
    }
    bool Enabled() const override { return enabled; }
    void SetEnabled(bool on) override { enabled = on; }
};

}  // namespace monitor_fixture
