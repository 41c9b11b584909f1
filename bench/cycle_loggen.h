#pragma once

// Synthetic monit_log.txt in the agents' format: seven fields, each ended by "|":
//   device | detail | event text | DD.MM.YYYY | HH:MM:SS | message | period in minutes |
// Lines are in time order, evenly spread over [from, to], devices drawn at random (or in turn,
// so that every device has lines); Windows-1250 bytes with CR LF line ends, as the agents write them.

#include "Ansi.h"
#include "DateTime.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <random>

struct LogGenOptions {
    int lines = 30000;
    int devices = 500;
    TDateTime from = 0;
    TDateTime to = 0;
    unsigned seed = 1;
    int periodMin = 1;       // PeriodMinutes of each line, drawn from [periodMin, periodMax]
    int periodMax = 15;
    bool devicesInTurn = false;  // URZ0001, URZ0002, ... URZ<devices>, URZ0001, ...
};

// "DD.MM.YYYY|HH:MM:SS" of a day count, as written, with no time zone lookup (a local QDateTime
// would look the zone up for every line).
inline QString AgentStamp(TDateTime t)
{
    const QString s = FormatDateTime(t);  // yyyy-MM-dd HH:mm:ss
    return s.mid(8, 2) + u'.' + s.mid(5, 2) + u'.' + s.left(4) + u'|' + s.mid(11);
}

// One line of device URZ<device> stamped t: what an agent appends.
inline QByteArray MonitLogLine(int device, TDateTime t, int period)
{
    return AnsiEncode(QStringLiteral("URZ%1|Serwerownia piętro 2|Brak odpowiedzi|%2|ping timeout after 3 tries|%3|\r\n")
                          .arg(device, 4, 10, QLatin1Char('0'))
                          .arg(AgentStamp(t))
                          .arg(period));
}

inline QByteArray GenerateMonitLog(const LogGenOptions& o)
{
    static const char16_t* const kDetails[] = {u"Serwerownia piętro 2", u"Łódź, szafa B", u"rack 4", u"", u"Brama wjazdowa"};
    static const char16_t* const kEvents[] = {u"Brak odpowiedzi", u"Przekroczony próg", u"Awaria zasilania", u"Restart"};
    static const char16_t* const kMessages[] = {u"ping timeout after 3 tries", u"temperatura 41°C", u"UPS na baterii",
                                                u"port 443 nie odpowiada"};
    std::mt19937 rng(o.seed);
    std::uniform_int_distribution<int> device(1, o.devices), pick(0, 3), detail(0, 4), period(o.periodMin, o.periodMax);
    QString text;
    text.reserve(qsizetype(o.lines) * 100);
    for (int i = 0; i < o.lines; ++i) {
        const TDateTime t = o.lines > 1 ? o.from + (o.to - o.from) * i / (o.lines - 1) : o.to;
        text += QStringLiteral("URZ%1").arg(o.devicesInTurn ? i % o.devices + 1 : device(rng), 4, 10, QLatin1Char('0'));
        text += u'|';
        text += QString::fromUtf16(kDetails[detail(rng)]);
        text += u'|';
        text += QString::fromUtf16(kEvents[pick(rng)]);
        text += u'|';
        text += AgentStamp(t);
        text += u'|';
        text += QString::fromUtf16(kMessages[pick(rng)]);
        text += u'|';
        text += QString::number(period(rng));
        text += QLatin1String("|\r\n");
    }
    return AnsiEncode(text);
}
