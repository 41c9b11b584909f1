/*
 * Turns stored settings text into answers on whether alerts are quiet at a given now, and into
 * hint lines. OdczytajWyciszenie parses a mute that OpisWyciszenia then words, while
 * WartoscWyciszenia writes the date form the parser reads. Quiet hours compare minutes of the day,
 * without a date. No state is kept between calls.
 */
#include "Cisza.h"

#include <QDateTime>

#include <cmath>

namespace {

const QString kForma = QStringLiteral("yyyy-MM-dd HH:mm:ss");

int MinutaTeraz(TDateTime now)
{
    const double frac = now - std::floor(now);
    // The small addition keeps a rounded fraction such as 779.99999999 from reading as 12:59
    // instead of 13:00; the modulo wraps a sum that reaches 1440 to midnight.
    return int(std::floor(frac * kMinutesPerDay + 1e-7)) % 1440;
}

}  // namespace

TWyciszenie OdczytajWyciszenie(const QString& value, TDateTime now)
{
    TWyciszenie w;
    const QString v = value.trimmed();
    if (v.isEmpty())
        return w;
    if (v == QString::fromUtf8(kDoOdwolania)) {
        w.Aktywne = true;
        w.DoOdwolania = true;
        return w;
    }
    const QDateTime t = QDateTime::fromString(v, kForma);
    if (!t.isValid())
        return w;
    const TDateTime koniec = ToDayCount(t);
    // A mute ending exactly now is already over.
    if (koniec <= now)
        return w;
    w.Aktywne = true;
    w.Koniec = koniec;
    return w;
}

QString WartoscWyciszenia(TDateTime koniec)
{
    return FromDayCount(koniec).toString(kForma);
}

QString OpisWyciszenia(const TWyciszenie& w, TDateTime now)
{
    if (!w.Aktywne)
        return {};
    if (w.DoOdwolania)
        return QStringLiteral("Powiadomienia wyciszone do odwołania");
    const QDateTime koniec = FromDayCount(w.Koniec);
    const bool dzis = koniec.date() == FromDayCount(now).date();
    return QStringLiteral("Powiadomienia wyciszone do ") +
           koniec.toString(dzis ? QStringLiteral("HH:mm") : QStringLiteral("yyyy-MM-dd HH:mm"));
}

int MinutaDnia(const QString& hhmm)
{
    const QString t = hhmm.trimmed();
    const qsizetype colon = t.indexOf(u':');
    if (colon < 1 || colon > 2 || t.size() != colon + 3)
        return -1;
    // Checked before toInt, which would accept a sign: "+6:15" has a valid length but is refused
    // here.
    for (qsizetype i = 0; i < t.size(); ++i)
        if (i != colon && (t[i] < u'0' || t[i] > u'9'))
            return -1;
    const int h = t.left(colon).toInt();
    const int m = t.mid(colon + 1).toInt();
    if (h > 23 || m > 59)
        return -1;
    return h * 60 + m;
}

bool WCiszyNocnej(const QString& od, const QString& do_, TDateTime now)
{
    const int a = MinutaDnia(od);
    const int b = MinutaDnia(do_);
    if (a < 0 || b < 0 || a == b)
        return false;
    const int t = MinutaTeraz(now);
    // With 22:00 to 06:15, a is 1320 and b is 375: 23:00 (1380) passes the first test, 06:00 (360)
    // the second, 06:15 neither.
    return a < b ? (t >= a && t < b) : (t >= a || t < b);
}

QString OpisCiszyNocnej(const QString& od, const QString& do_, TDateTime now)
{
    if (!WCiszyNocnej(od, do_, now))
        return {};
    const int b = MinutaDnia(do_);
    return QStringLiteral("Cisza nocna do %1:%2").arg(b / 60, 2, 10, QLatin1Char('0')).arg(b % 60, 2, 10, QLatin1Char('0'));
}
