#include "Serwery.h"

#include "Error.h"
#include "INI.h"
#include "Reguly.h"

#include <algorithm>

void WczytajDaneSerwerow(TSrvTable& Srv, const TIni& ini, const TClock& clock)
{
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const QString s = QString::number(i);
        TDaneSerwera& d = Srv[i];
        d.Nazwa = ini.ReadSrvKey(s, QStringLiteral("Nazwa"));
        d.IP = ini.ReadSrvKey(s, QStringLiteral("IP"));
        d.Login = ini.ReadSrvKey(s, QStringLiteral("Login"));
        d.Haslo = ini.ReadSrvKey(s, QStringLiteral("Haslo"));
        d.SSL = ini.ReadSrvKey(s, QStringLiteral("SSL"));
        d.Aktywny = ini.ReadSrvKey(s, QStringLiteral("Aktywny")) != QLatin1String("0");
        d.Pin = ini.ReadSrvKey(s, QStringLiteral("Pin")).trimmed();
        d.CertKlienta = ini.ReadSrvKey(s, QStringLiteral("CertKlienta"));
        d.HasloCertKlienta = ini.ReadSrvKey(s, QStringLiteral("HasloCertKlienta"));
        d.Pomijaj = WzorceZKlucza(ini.ReadSrvKey(s, QStringLiteral("Pomijaj")));
        bool ok = false;
        const int godziny = ini.ReadSrvKey(s, QStringLiteral("LogBezZmian")).trimmed().toInt(&ok);
        d.LogBezZmian = ok && godziny >= 1 && godziny <= kLogBezZmianMax ? godziny : 0;
        if (d.OstatniTest == 0) {
            const int historia = StrToInt(ini.ReadKey(QStringLiteral("0"), QStringLiteral("Historia"), QStringLiteral("8")));
            const int h = std::clamp(historia, kHistoriaMin, kHistoriaMax);
            d.OstatniTest = clock.Now() - double(h) / 24.0;
        }
    }
}
