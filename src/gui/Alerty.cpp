#include "Alerty.h"

#include "Cisza.h"
#include "Error.h"
#include "INI.h"
#include "Monitor.h"
#include "Powiadomienia.h"
#include "Zasobnik.h"

TAlerty::TAlerty(const TIni& ini, const TClock& clock, TZasobnik& tray, QObject* parent)
    : QObject(parent), ini_(ini), clock_(clock), tray_(tray)
{
}

QString TAlerty::Setting(const QString& key, const QString& def) const
{
    try {
        return ini_.ReadKey(QStringLiteral("0"), key, def);
    } catch (const TError&) {
        return def;  // said elsewhere; an alert is not held up by it
    }
}

void TAlerty::SetPowiadomienia(TPowiadomienia* powiadomienia)
{
    powiadomienia_ = powiadomienia;
    if (!powiadomienia_)
        return;
    connect(powiadomienia_, &TPowiadomienia::showRequested, this, &TAlerty::showRequested);
    connect(powiadomienia_, &TPowiadomienia::muteRequested, this, &TAlerty::Wycisz);
    // A service that took the call and then refused it: the balloon after all.
    connect(powiadomienia_, &TPowiadomienia::failed, this,
            [this](const QString& title, const QString& text, BalloonKind kind) { tray_.ShowMessage(title, text, kind); });
}

bool TAlerty::NativeNotifications() const
{
    return powiadomienia_ && powiadomienia_->available() &&
           Setting(QStringLiteral("Powiadomienia"), QStringLiteral("1")) != QLatin1String("0");
}

bool TAlerty::Wyciszone() const
{
    return OdczytajWyciszenie(Setting(QString::fromUtf8(kKluczWyciszenie), {}), clock_.Now()).Aktywne;
}

bool TAlerty::CiszaNocna() const
{
    return WCiszyNocnej(Setting(QString::fromUtf8(kKluczCiszaOd), {}), Setting(QString::fromUtf8(kKluczCiszaDo), {}),
                        clock_.Now());
}

void TAlerty::Wycisz(int minutes)
{
    const QString value = minutes < 0 ? QString::fromUtf8(kDoOdwolania)
                                      : WartoscWyciszenia(clock_.Now() + minutes / kMinutesPerDay);
    ini_.WriteKey(QStringLiteral("0"), QString::fromUtf8(kKluczWyciszenie), value);
    tray_.SetMuted(true);
    emit muteChanged();
}

void TAlerty::WlaczPowiadomienia()
{
    ini_.DeleteKey(QStringLiteral("0"), QString::fromUtf8(kKluczWyciszenie));
    tray_.SetMuted(false);
    emit muteChanged();
}

void TAlerty::ShowBalloon()
{
    if (Wyciszone())
        return;
    if (NativeNotifications() &&
        powiadomienia_->Show(tray_.balloonTitle(), tray_.balloonText(), tray_.balloonKind(), CiszaNocna())) {
        ++notificationsShown_;
        return;
    }
    tray_.ShowBalloon();
}

void TAlerty::Powiadom(const QString& title, const QString& text, BalloonKind kind)
{
    if (Wyciszone())
        return;
    if (NativeNotifications() && powiadomienia_->Show(title, text, kind, CiszaNocna())) {
        ++notificationsShown_;
        return;
    }
    tray_.ShowMessage(title, text, kind);
}

QStringList TAlerty::HintLines(const TMonitor& monitor) const
{
    QStringList lines;
    const TDateTime now = clock_.Now();
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const TDostepnosc d = monitor.Dostepnosc(i);
        if (d.Dostepny())
            continue;
        const bool dzis = FromDayCount(d.BrakOd).date() == FromDayCount(now).date();
        lines << monitor.Srv[i].Nazwa + QStringLiteral(": brak połączenia od ") +
                     FromDayCount(d.BrakOd).toString(dzis ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    const QString mute = OpisWyciszenia(OdczytajWyciszenie(Setting(QString::fromUtf8(kKluczWyciszenie), {}), now), now);
    if (!mute.isEmpty())
        lines << mute;
    const QString quiet = OpisCiszyNocnej(Setting(QString::fromUtf8(kKluczCiszaOd), {}),
                                          Setting(QString::fromUtf8(kKluczCiszaDo), {}), now);
    if (!quiet.isEmpty())
        lines << quiet;
    return lines;
}

bool TAlerty::AfterCycle(const TMonitor& monitor)
{
    // Told apart from device events: the pane's error lines stay as they are; this says once that a
    // server has been out of reach for three cycles, and once that it is back.
    bool any = false;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const TDostepnosc d = monitor.Dostepnosc(i);
        const int before = bledy_[size_t(i)];
        bledy_[size_t(i)] = d.Bledy;
        any = any || !d.Dostepny();
        const QString nazwa = monitor.Srv[i].Nazwa;
        if (before < kBledyDoPowiadomienia && d.Bledy >= kBledyDoPowiadomienia)
            Powiadom(QStringLiteral("Serwer „%1” nie odpowiada").arg(nazwa),
                     QStringLiteral("Brak połączenia od %1.").arg(FormatDateTime(d.BrakOd)), BalloonKind::Error);
        else if (before >= kBledyDoPowiadomienia && d.Dostepny())
            Powiadom(QStringLiteral("Serwer „%1” znów odpowiada").arg(nazwa), QStringLiteral("Połączenie przywrócone."),
                     BalloonKind::Information);
    }
    return any;
}
