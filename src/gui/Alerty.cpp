/*
 * Decides which desktop notices to raise, replace or withdraw for the monitored servers, and
 * carries that out through the notification service or, failing that, tray balloons.
 * TModelPowiadomien holds the state: it compares the servers with what was told before and returns
 * a list of operations, without showing anything itself. TAlerty fills the server table from
 * TMonitor, passes it to the model and hands the operations to Wykonaj(). News of a closed or
 * refused notice comes back by signal to Zamknieta(), so the model's set of open notices follows
 * the screen. The operations must therefore be carried out, in the order returned.
 */
#include "Alerty.h"

#include "Cisza.h"
#include "Error.h"
#include "INI.h"
#include "Zasobnik.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace {

using Kind = CycleView::BalloonKind;

QString Cudzyslow(const QString& nazwa)
{
    return QStringLiteral("„") + nazwa + QStringLiteral("”");
}

// "i 4 więcej" under the lines shown.
QString Wiecej(qsizetype n)
{
    return QStringLiteral("i %1 więcej").arg(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The model

QString TModelPowiadomien::Klucz(TSprawa sprawa, int slot)
{
    // The key is a notice's identity: showing under a key already open replaces that notice. The
    // keyring has one notice for all servers, so its slot is ignored; Bledy also uses slot 0, for
    // errors of no server.
    switch (sprawa) {
    case TSprawa::Dostepnosc:
        return QStringLiteral("dostepnosc/%1").arg(slot);
    case TSprawa::Zdarzenia:
        return QStringLiteral("zdarzenia/%1").arg(slot);
    case TSprawa::Bledy:
        return QStringLiteral("bledy/%1").arg(slot);
    case TSprawa::Pek:
        return QStringLiteral("pek");
    case TSprawa::Certyfikat:
        return QStringLiteral("certyfikat/%1").arg(slot);
    case TSprawa::LogBezZmian:
        return QStringLiteral("log/%1").arg(slot);
    }
    return {};
}

TOperacja TModelPowiadomien::Pokaz(const QString& klucz, const TPowiadomienia::Tresc& tresc)
{
    // Asked before the insert, which would make every notice look like a replacement. The key
    // counts as open from here on, before anything is shown; Wykonaj() takes that back through
    // Zamknieta() when the service does not show it.
    const bool otwarta = Otwarta(klucz);
    otwarte_.insert(klucz);
    return {otwarta ? TRuch::Zastapione : TRuch::Wyslane, klucz, tresc};
}

// Callers ask Otwarta() first, so a notice the user has already closed is not withdrawn again.
TOperacja TModelPowiadomien::Wycofaj(const QString& klucz)
{
    otwarte_.erase(klucz);
    return {TRuch::Wycofane, klucz, {}};
}

// Also called when a notice fell back to a balloon. Only the open mark and the event lines go:
// what is remembered of servers, keyring, certificates and logs stays, so a closed notice is not
// raised again in the next cycle for the same trouble.
void TModelPowiadomien::Zamknieta(const QString& klucz)
{
    otwarte_.erase(klucz);
    // An event notice that is gone starts afresh with the next events.
    for (auto it = zdarzenia_.begin(); it != zdarzenia_.end(); ++it) {
        if (Klucz(TSprawa::Zdarzenia, it->first) == klucz) {
            zdarzenia_.erase(it);
            break;
        }
    }
}

QString TModelPowiadomien::LiniaZdarzenia(const QString& serwer, const TZdarzenieSerwera& z)
{
    if (z.CalaOdpowiedz)
        return serwer + QStringLiteral(": odpowiedź serwera bez zdarzeń w formacie dziennika (cała w oknie programu)");
    // Empty fields are left out, so no double spaces appear. Server Biuro with sw1, "port 3",
    // "Down" and the message "timeout" gives "Biuro: sw1 port 3 Down :timeout".
    QStringList czesci;
    for (const QString& c : {z.Urzadzenie, z.Szczegol, z.Tekst})
        if (!c.isEmpty())
            czesci << c;
    return serwer + QStringLiteral(": ") + czesci.join(u' ') + QStringLiteral(" :") + z.Komunikat;
}

TPowiadomienia::Tresc TModelPowiadomien::TrescZdarzen(const QString& tytul, const QList<Linia>& linie)
{
    QStringList tekst;
    bool down = false;
    for (qsizetype k = 0; k < linie.size(); ++k) {
        // Lines past the shown limit are looked at too: a Down device hidden under "i 2 więcej"
        // still makes the notice an error.
        down = down || linie[k].down;
        if (k < kLinieWTresci)
            tekst << linie[k].tekst;
    }
    if (linie.size() > kLinieWTresci)
        tekst << Wiecej(linie.size() - kLinieWTresci);
    TPowiadomienia::Tresc t;
    t.title = tytul;
    t.text = tekst.join(u'\n');
    // A device Down and not acknowledged stays on screen until it is seen to; the rest is news.
    t.kind = down ? Kind::Error : Kind::Warning;
    // Both actions work on the Down devices that Potwierdzenie() finds, so without one there is
    // nothing to offer.
    t.confirm = down;
    t.muteDevice = down;
    return t;
}

// Brings the server and keyring notices in line with the table after a cycle. A stage goes from
// Nic to Zle when an outage is told and from Zle to Dobrze when the return is told. It becomes Zle
// only together with a notice, so an outage that began while muted is told in the first cycle
// after the mute, if it still lasts.
std::vector<TOperacja> TModelPowiadomien::PoCyklu(const TSerweryAlertow& serwery, bool wyciszone, const TWDown& wDown)
{
    std::vector<TOperacja> ops;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const TSerwerAlertow& s = serwery[size_t(i)];
        Dostepnosc& st = dostepnosc_[size_t(i)];
        const QString klucz = Klucz(TSprawa::Dostepnosc, i);

        // A server switched off, removed or renamed: what was told of it no longer holds.
        if (!s.Obserwowany || s.Nazwa != st.nazwa) {
            if (Otwarta(klucz))
                ops.push_back(Wycofaj(klucz));
            st = Dostepnosc{};
            // The stored name is empty for an unwatched slot, so a server put there later comes
            // through here and starts from Nic.
            st.nazwa = s.Obserwowany ? s.Nazwa : QString();
        }
        const auto z = zdarzenia_.find(i);
        // Compared with the name kept beside the events: st.nazwa has just been set to the new
        // name and would no longer show the change.
        if (!s.Obserwowany || (z != zdarzenia_.end() && z->second.nazwa != s.Nazwa)) {
            for (TSprawa sprawa : {TSprawa::Zdarzenia, TSprawa::Bledy}) {
                if (Otwarta(Klucz(sprawa, i)))
                    ops.push_back(Wycofaj(Klucz(sprawa, i)));
            }
            zdarzenia_.erase(i);
        }
        if (!s.Obserwowany)
            continue;

        const TDostepnosc& d = s.Dostepnosc;
        // The stage stays Zle while the failures go on, so the notice comes once and not in each
        // cycle. A break shorter than the limit passes without a word, both when it starts and
        // when it ends.
        if (d.Bledy >= kBledyDoPowiadomienia) {
            if (st.etap != Etap::Zle && !wyciszone) {
                TPowiadomienia::Tresc t;
                t.title = QStringLiteral("Serwer %1 nie odpowiada").arg(Cudzyslow(s.Nazwa));
                t.text = QStringLiteral("Brak połączenia od %1.").arg(FormatDateTime(d.BrakOd));
                t.kind = Kind::Error;
                ops.push_back(Pokaz(klucz, t));
                st.etap = Etap::Zle;
            }
        } else if (st.etap == Etap::Zle) {
            if (d.Dostepny() && !wyciszone) {
                TPowiadomienia::Tresc t;
                t.title = QStringLiteral("Serwer %1 znów odpowiada").arg(Cudzyslow(s.Nazwa));
                t.text = QStringLiteral("Połączenie przywrócone.");
                t.kind = Kind::Information;
                t.expireMs = kKrotkoMs;
                // Same key as the outage: the good news takes the place of the old notice if that
                // is still open.
                ops.push_back(Pokaz(klucz, t));
                st.etap = Etap::Dobrze;
            } else {
                // Muted, or the server starts afresh: the old notice goes without a word.
                if (Otwarta(klucz))
                    ops.push_back(Wycofaj(klucz));
                st.etap = Etap::Nic;
            }
        }
    }

    // The keyring: one notice for every server whose password it could not give.
    QStringList nazwy;
    QString powod;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (serwery[size_t(i)].Pek.isEmpty())
            continue;
        nazwy << serwery[size_t(i)].Nazwa;
        // The first reason found stands for all; the servers are listed under it only when there
        // is more than one.
        if (powod.isEmpty())
            powod = serwery[size_t(i)].Pek;
    }
    const QString pek = Klucz(TSprawa::Pek, 0);
    if (!nazwy.isEmpty()) {
        if (pek_ != Etap::Zle && !wyciszone) {
            TPowiadomienia::Tresc t;
            t.title = QStringLiteral("Pęk kluczy niedostępny");
            t.text = powod;
            if (nazwy.size() > 1)
                t.text += QStringLiteral("\nDotyczy serwerów: ") + nazwy.join(QStringLiteral(", ")) + u'.';
            t.kind = Kind::Error;
            ops.push_back(Pokaz(pek, t));
            pek_ = Etap::Zle;
        }
    } else if (pek_ == Etap::Zle) {
        // The return is told only if the failure was. When muted, the stage still leaves Zle, so
        // that the next failure can be told.
        if (!wyciszone) {
            TPowiadomienia::Tresc t;
            t.title = QStringLiteral("Pęk kluczy znów dostępny");
            t.text = QStringLiteral("Hasła serwerów są znów odczytywane z pęku kluczy systemu.");
            t.kind = Kind::Information;
            t.expireMs = kKrotkoMs;
            ops.push_back(Pokaz(pek, t));
            pek_ = Etap::Dobrze;
        } else {
            if (Otwarta(pek))
                ops.push_back(Wycofaj(pek));
            pek_ = Etap::Nic;
        }
    }

    // Done last: events of renamed or unwatched servers are gone by now, so no second withdrawal
    // is made for them.
    std::vector<TOperacja> odswiezone = Odswiez(wDown);
    ops.insert(ops.end(), odswiezone.begin(), odswiezone.end());
    return ops;
}

// Turns a report into notices: for each entry at most one about events and one about errors,
// replacing the open one under the same key. It knows nothing of the mute, which ShowBalloon()
// tests before calling.
std::vector<TOperacja> TModelPowiadomien::Alarm(const std::vector<TRaportSerwera>& raport,
                                                const TSerweryAlertow& serwery, bool bledyBezSerwera,
                                                const QString& tytul)
{
    std::vector<TOperacja> ops;
    if (!tytul.isEmpty())
        tytul_ = tytul;
    for (const TRaportSerwera& r : raport) {
        // Lines of no server have slot 0 and are told through bledyBezSerwera instead. The bound
        // also keeps the array index below in range.
        if (r.Slot < 1 || r.Slot > MaxSerwerow)
            continue;
        // Events: the Down devices first, then the rest, each as the pane shows them.
        QList<Linia> nowe;
        bool alarm = false;
        for (const bool down : {true, false}) {
            for (const TZdarzenieSerwera& z : r.Zdarzenia) {
                if (z.Down != down)
                    continue;
                // Other events do not raise a notice on their own; they are listed when a Down
                // event or a whole reply comes with them.
                alarm = alarm || z.Down || z.CalaOdpowiedz;
                // A whole reply belongs to no device; with an empty device name it is never taken
                // for a repeat below.
                nowe << Linia{z.CalaOdpowiedz ? QString() : z.Urzadzenie, LiniaZdarzenia(r.Nazwa, z), z.Down};
            }
        }
        if (alarm) {
            const QString klucz = Klucz(TSprawa::Zdarzenia, r.Slot);
            Zdarzenia& st = zdarzenia_[r.Slot];
            // After the notice was closed, or the slot got another server, the old lines must not
            // come back.
            if (st.nazwa != r.Nazwa || !Otwarta(klucz))
                st = Zdarzenia{r.Nazwa, {}, false};
            // What the notice said before and is not told anew stays under the new lines.
            QList<Linia> linie = nowe;
            // Say the notice had sw1 Down and sw2 Down, and the report brings sw3 Down and sw1 up.
            // The old sw1 line is dropped, which gives sw3, sw1, sw2; the partition below then
            // makes it sw3, sw2, sw1.
            for (const Linia& l : std::as_const(st.linie)) {
                const bool powtorzone = !l.urzadzenie.isEmpty() &&
                                        std::any_of(nowe.begin(), nowe.end(),
                                                    [&](const Linia& n) { return n.urzadzenie == l.urzadzenie; });
                if (!powtorzone)
                    linie << l;
            }
            // The text is cut after kLinieWTresci lines, so Down devices have to come first to be
            // seen. Stable, to keep new lines above old ones within each half.
            std::stable_partition(linie.begin(), linie.end(), [](const Linia& l) { return l.down; });
            // Lines beyond the shown ones are kept as well: Odswiez() and Potwierdzenie() need
            // their devices.
            st.linie = linie;
            // Lets Odswiez() tell a notice whose Down devices are all settled from one that never
            // had any.
            st.mialaDown = std::any_of(linie.begin(), linie.end(), [](const Linia& l) { return l.down; });
            ops.push_back(Pokaz(klucz, TrescZdarzen(tytul_, st.linie)));
        }

        // Errors: a failed download is the server's reachability, told after the cycle.
        const bool pobrany = serwery[size_t(r.Slot)].Dostepnosc.Dostepny();
        if (!r.Bledy.isEmpty() && pobrany) {
            TPowiadomienia::Tresc t;
            t.title = tytul_;
            // Three errors show the first one and "i 2 więcej".
            QStringList tekst{r.Nazwa + QStringLiteral(": Wykryto błąd"), r.Bledy.first()};
            if (r.Bledy.size() > 1)
                tekst << Wiecej(r.Bledy.size() - 1);
            t.text = tekst.join(u'\n');
            t.kind = Kind::Error;
            ops.push_back(Pokaz(Klucz(TSprawa::Bledy, r.Slot), t));
        }
    }
    if (bledyBezSerwera) {
        TPowiadomienia::Tresc t;
        t.title = tytul_;
        t.text = QStringLiteral("Wykryto błąd");
        t.kind = Kind::Error;
        ops.push_back(Pokaz(Klucz(TSprawa::Bledy, 0), t));
    }
    return ops;
}

// Tells a changed server key once. It takes no mute flag, unlike PoCyklu() and LogiBezZmian(), so
// this notice comes while the others are muted. The flag in certyfikatZgloszony_ outlives the
// notice: closing it does not bring it back in the next cycle.
std::vector<TOperacja> TModelPowiadomien::Certyfikaty(const std::vector<TRaportSerwera>& raport,
                                                      const TSerweryAlertow& serwery)
{
    std::vector<TOperacja> ops;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const QString klucz = Klucz(TSprawa::Certyfikat, i);
        const TSerwerAlertow& s = serwery[size_t(i)];
        const auto r = std::find_if(raport.begin(), raport.end(), [i](const TRaportSerwera& x) { return x.Slot == i; });
        bool& told = certyfikatZgloszony_[size_t(i)];
        if (r != raport.end() && r->ZmianaCertyfikatu && s.Obserwowany) {
            if (!told) {
                told = true;
                TPowiadomienia::Tresc t;
                t.title = QStringLiteral("Certyfikat serwera %1 się zmienił").arg(r->Nazwa);
                t.text = QStringLiteral("Klucz serwera nie jest tym, któremu zaufano: nie wysłano loginu ani hasła. "
                                        "Sprawdź nowy certyfikat w edytorze serwera (Sprawdź połączenie).");
                t.kind = Kind::Error;
                ops.push_back(Pokaz(klucz, t));
            }
        } else if (told && (!s.Obserwowany || s.Dostepnosc.Dostepny())) {
            // A report that merely lacks the change does not lead here: the server must be
            // reachable again or no longer watched. After that another change is told anew.
            told = false;
            if (Otwarta(klucz))
                ops.push_back(Wycofaj(klucz));
        }
    }
    return ops;
}

QString TModelPowiadomien::OdKiedy(TDateTime od, TDateTime now)
{
    const QDateTime t = FromDayCount(od);
    const bool dzis = t.date() == FromDayCount(now).date();
    return t.toString(dzis ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM HH:mm"));
}

std::vector<TOperacja> TModelPowiadomien::LogiBezZmian(const TSerweryAlertow& serwery, bool wyciszone, TDateTime now)
{
    std::vector<TOperacja> ops;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const QString klucz = Klucz(TSprawa::LogBezZmian, i);
        const TSerwerAlertow& s = serwery[size_t(i)];
        // The server name under which the standing log was told; empty when nothing has been told
        // for this slot.
        QString& powiedziany = logi_[size_t(i)];
        const bool stoi = s.Obserwowany && s.Log.Stoi;
        // Grown again, switched off or renamed: what was told no longer holds.
        if (!powiedziany.isEmpty() && (!stoi || powiedziany != s.Nazwa)) {
            if (Otwarta(klucz))
                ops.push_back(Wycofaj(klucz));
            // Cleared here, a renamed server whose log still stands is told again further down in
            // the same pass: the list then holds a withdrawal followed by a new notice under the
            // same key.
            powiedziany.clear();
        }
        // While muted nothing is recorded as told, so a log that still stands when the mute ends
        // is told then.
        if (!stoi || !powiedziany.isEmpty() || wyciszone)
            continue;
        TPowiadomienia::Tresc t;
        t.title = QStringLiteral("Log serwera %1 bez zmian od %2").arg(s.Nazwa, OdKiedy(s.Log.BezZmianOd, now));
        t.text = QStringLiteral("Log nie rośnie od ponad %1 h. Urządzenia tego serwera ze statusem Down nie są uznawane "
                                "za sprawne, dopóki log znów nie urośnie.")
                     .arg(s.Log.LimitGodzin);
        t.kind = Kind::Error;
        ops.push_back(Pokaz(klucz, t));
        powiedziany = s.Nazwa;
    }
    return ops;
}

// With the window open the events and errors can be read there, so their notices go. Those about
// reachability, keyring, certificates and logs stay, as they describe a state that still lasts.
std::vector<TOperacja> TModelPowiadomien::OknoOtwarte()
{
    std::vector<TOperacja> ops;
    // From 0, unlike the other loops: errors of no server are kept under that slot.
    for (int i = 0; i <= MaxSerwerow; ++i) {
        for (TSprawa sprawa : {TSprawa::Zdarzenia, TSprawa::Bledy}) {
            const QString klucz = Klucz(sprawa, i);
            if (Otwarta(klucz))
                ops.push_back(Wycofaj(klucz));
        }
    }
    zdarzenia_.clear();
    return ops;
}

// Withdraws event notices with no Down device left. A notice with some left is not shown again
// with a shorter text; only the stored flags change, and with them what Potwierdzenie() returns.
std::vector<TOperacja> TModelPowiadomien::Odswiez(const TWDown& wDown)
{
    std::vector<TOperacja> ops;
    for (auto it = zdarzenia_.begin(); it != zdarzenia_.end();) {
        Zdarzenia& st = it->second;
        bool down = false;
        for (Linia& l : st.linie) {
            // Flags are only ever cleared here. A device that goes Down again is listed anew by
            // Alarm().
            if (l.down && !wDown(st.nazwa, l.urzadzenie))
                l.down = false;
            down = down || l.down;
        }
        const QString klucz = Klucz(TSprawa::Zdarzenia, it->first);
        if (st.mialaDown && !down) {
            // Every device it was about is acknowledged or up again.
            if (Otwarta(klucz))
                ops.push_back(Wycofaj(klucz));
            // erase() returns the next entry, hence the loop without a step of its own and the
            // continue past ++it.
            it = zdarzenia_.erase(it);
            continue;
        }
        ++it;
    }
    return ops;
}

// Gives the server and the devices still Down in an event notice, each device once even if several
// lines name it. The result is empty for other kinds of notice and for one already forgotten, so
// callers test Urzadzenia before they act.
TModelPowiadomien::DoPotwierdzenia TModelPowiadomien::Potwierdzenie(const QString& klucz) const
{
    for (const auto& [slot, st] : zdarzenia_) {
        if (Klucz(TSprawa::Zdarzenia, slot) != klucz)
            continue;
        DoPotwierdzenia p{st.nazwa, {}};
        for (const Linia& l : st.linie)
            if (l.down && !p.Urzadzenia.contains(l.urzadzenie))
                p.Urzadzenia << l.urzadzenie;
        return p;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The alerts

TAlerty::TAlerty(const TIni& ini, const TClock& clock, TZasobnik& tray, QObject* parent)
    : QObject(parent), ini_(ini), clock_(clock), tray_(tray)
{
}

// Reads from section "0" on each call, so a changed setting counts from the next question on. A
// failed read gives the default, which for the mute and quiet hours is an empty text.
QString TAlerty::Setting(const QString& key, const QString& def) const
{
    try {
        return ini_.ReadKey(QStringLiteral("0"), key, def);
    } catch (const TError&) {
        return def;  // said elsewhere; an alert is not held up by it
    }
}

// Replaces the notification service; null leaves only the tray's balloons. The old one is
// disconnected first, or its signals would still reach this object. The lambdas get just a key and
// look the devices up when the user acts, so devices settled since the notice was shown are left
// out.
void TAlerty::SetPowiadomienia(TPowiadomienia* powiadomienia)
{
    if (powiadomienia_)
        disconnect(powiadomienia_, nullptr, this, nullptr);
    powiadomienia_ = powiadomienia;
    if (!powiadomienia_)
        return;
    connect(powiadomienia_, &TPowiadomienia::showRequested, this, &TAlerty::showRequested);
    connect(powiadomienia_, &TPowiadomienia::muteRequested, this, &TAlerty::Wycisz);
    connect(powiadomienia_, &TPowiadomienia::confirmRequested, this, [this](const QString& klucz) {
        const TModelPowiadomien::DoPotwierdzenia p = model_.Potwierdzenie(klucz);
        if (!p.Urzadzenia.isEmpty())
            emit confirmRequested(p.Serwer, p.Urzadzenia);
    });
    connect(powiadomienia_, &TPowiadomienia::muteDeviceRequested, this, [this](const QString& klucz) {
        // The same devices "Potwierdź" would acknowledge: those Down in the notice.
        const TModelPowiadomien::DoPotwierdzenia p = model_.Potwierdzenie(klucz);
        if (!p.Urzadzenia.isEmpty())
            emit muteDevicesRequested(p.Serwer, p.Urzadzenia, kWyciszenieUrzadzeniaGodzin);
    });
    connect(powiadomienia_, &TPowiadomienia::closed, this, [this](const QString& klucz) { model_.Zamknieta(klucz); });
    connect(powiadomienia_, &TPowiadomienia::doNotDisturbChanged, this, &TAlerty::muteChanged);
    // A service that took the call and then refused it: the balloon after all.
    connect(powiadomienia_, &TPowiadomienia::failed, this,
            [this](const QString& klucz, const QString& title, const QString& text, BalloonKind kind) {
                // Show() had returned true, so the model still holds this key as open. Without
                // this the next notice would pass for a replacement of one that never appeared.
                model_.Zamknieta(klucz);
                tray_.ShowMessage(title, text, kind);
            });
}

bool TAlerty::NativeNotifications() const
{
    // Needs a service that is there and a setting other than "0"; a missing setting counts as on.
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

bool TAlerty::NiePrzeszkadzac() const
{
    return powiadomienia_ && powiadomienia_->doNotDisturb();
}

// Mutes for the given minutes, or until switched back on when minutes is negative. Times count in
// days here, hence the division. The setting is written before the signal goes out, so whoever
// asks Wyciszone() in answer to it reads the new value.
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

// Carries out the model's operations in order. The way of showing and the quiet hours are settled
// once, so one batch is treated alike throughout.
void TAlerty::Wykonaj(const std::vector<TOperacja>& operacje)
{
    const bool native = NativeNotifications();
    const bool cicho = CiszaNocna();
    // Without a notification service the tray shows one balloon at a time: one for all of them.
    std::vector<TPowiadomienia::Tresc> balony;
    for (const TOperacja& op : operacje) {
        switch (op.Ruch) {
        case TRuch::Nic:
            break;
        case TRuch::Wyslane:
        case TRuch::Zastapione: {
            TPowiadomienia::Tresc t = op.Tresc;
            t.silent = cicho;
            if (native && powiadomienia_->Show(op.Klucz, t)) {
                ++notificationsShown_;
            } else {
                // A balloon cannot be replaced or closed by key, so the model must not count it as
                // open. For events this also drops the collected lines, and the next balloon lists
                // only what is new.
                model_.Zamknieta(op.Klucz);
                balony.push_back(t);
            }
            break;
        }
        case TRuch::Wycofane:
            // Does not depend on native: a notice shown before the setting was switched off can
            // still be withdrawn.
            if (powiadomienia_)
                powiadomienia_->Close(op.Klucz);
            break;
        }
    }
    if (balony.size() == 1) {
        tray_.ShowMessage(balony[0].title, balony[0].text, balony[0].kind);
    } else if (balony.size() > 1) {
        QStringList tekst;
        // Several balloons become one with a title per line and the highest kind among them;
        // std::max relies on the order in which BalloonKind lists its values.
        Kind kind = Kind::Information;
        for (const TPowiadomienia::Tresc& t : balony) {
            tekst << t.title;
            kind = std::max(kind, t.kind);
        }
        tray_.ShowMessage(QStringLiteral("Velkor Monitor"), tekst.join(u'\n'), kind);
    }
}

// Builds the table the model works from, so that the model does not need TMonitor. Index 0 stays
// at its defaults, since slots count from 1.
TSerweryAlertow TAlerty::Serwery(const TMonitor& monitor)
{
    TSerweryAlertow serwery;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        TSerwerAlertow& s = serwery[size_t(i)];
        s.Nazwa = monitor.Srv[i].Nazwa;
        s.Obserwowany = Monitorowany(monitor.Srv[i]);
        s.Dostepnosc = monitor.Dostepnosc(i);
        s.Pek = monitor.BladPeku(i);
        s.Log = monitor.LogBezZmian(i);
    }
    return serwery;
}

// Returns the test Odswiez() uses for whether a device still deserves its notice. It refers to
// monitor and must not outlive it. The cached list is never refreshed, so each round of operations
// asks for a new function.
TWDown TAlerty::WDown(const TMonitor& monitor)
{
    // The Down list is copied once, and only when a notice asks about a device.
    auto lista = std::make_shared<std::optional<QStringList>>();
    return [&monitor, lista](const QString& serwer, const QString& urzadzenie) {
        // Acknowledged and muted devices count as settled even while they are on the Down list,
        // which is what makes their notice go.
        if (monitor.Potwierdzone(serwer, urzadzenie) || monitor.Wyciszone(serwer, urzadzenie))
            return false;
        if (!*lista)
            *lista = monitor.slDown();
        // An entry is the log line (the device its first field) followed by the server's name and "|".
        const QString poczatek = urzadzenie + u'|';
        const QString koniec = serwer + u'|';
        return std::any_of((*lista)->cbegin(), (*lista)->cend(),
                           [&](const QString& e) { return e.startsWith(poczatek) && e.endsWith(koniec); });
    };
}

// Tells the last report, unless notices are muted. Without native notifications the tray shows its
// own balloon and the model is not asked, so nothing is recorded as open.
void TAlerty::ShowBalloon(const TMonitor& monitor)
{
    if (Wyciszone())
        return;
    if (!NativeNotifications()) {
        tray_.ShowBalloon();
        return;
    }
    const TSerweryAlertow serwery = Serwery(monitor);
    // Error lines of no slot, while no server's (a failed download, the keyring's line) tells of them.
    bool bledyServerow = false;
    bool bezSerwera = false;
    for (const TRaportSerwera& r : monitor.OstatniRaport()) {
        bledyServerow = bledyServerow || (r.Slot >= 1 && !r.Bledy.isEmpty());
        bezSerwera = bezSerwera || (r.Slot == 0 && !r.Bledy.isEmpty());
    }
    bool pek = false;
    for (int i = 1; i <= MaxSerwerow; ++i)
        pek = pek || !serwery[size_t(i)].Pek.isEmpty();
    // If slot 0 and slot 3 both carry errors, only slot 3 is told. The general notice remains for
    // errors that neither a server nor the keyring accounts for.
    const bool bledyBezSerwera = bezSerwera && !bledyServerow && !pek;
    Wykonaj(model_.Alarm(monitor.OstatniRaport(), serwery, bledyBezSerwera, tray_.balloonTitle()));
}

// Builds the state lines from the monitor and the settings, not from the model, so they also show
// what was never told because of a mute.
QStringList TAlerty::HintLines(const TMonitor& monitor) const
{
    QStringList lines;
    const TDateTime now = clock_.Now();
    QStringList pek;
    for (int i = 1; i <= MaxSerwerow; ++i) {
        // Collected before the reachability test, whose continue would skip servers that answer;
        // the line itself is added further down, after those about logs.
        if (!monitor.BladPeku(i).isEmpty())
            pek << monitor.Srv[i].Nazwa;
        const TDostepnosc d = monitor.Dostepnosc(i);
        if (d.Dostepny())
            continue;
        // An outage that began today shows only the time, an older one the date as well.
        const bool dzis = FromDayCount(d.BrakOd).date() == FromDayCount(now).date();
        lines << monitor.Srv[i].Nazwa + QStringLiteral(": brak połączenia od ") +
                     FromDayCount(d.BrakOd).toString(dzis ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    }
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (!Monitorowany(monitor.Srv[i]))
            continue;
        const TLogBezZmian log = monitor.LogBezZmian(i);
        if (log.Stoi)
            lines << monitor.Srv[i].Nazwa + QStringLiteral(": log bez zmian od ") +
                         TModelPowiadomien::OdKiedy(log.BezZmianOd, now);
    }
    if (pek.size() == 1)
        lines << QStringLiteral("Pęk kluczy niedostępny: hasło serwera ") + pek.first();
    else if (pek.size() > 1)
        lines << QStringLiteral("Pęk kluczy niedostępny: hasła serwerów ") + pek.join(QStringLiteral(", "));
    const size_t urzadzenia = monitor.Wyciszenia().size();
    if (urzadzenia > 0)
        lines << QStringLiteral("Wyciszone urządzenia: %1").arg(urzadzenia);
    const QString mute = OpisWyciszenia(OdczytajWyciszenie(Setting(QString::fromUtf8(kKluczWyciszenie), {}), now), now);
    if (!mute.isEmpty())
        lines << mute;
    const QString quiet = OpisCiszyNocnej(Setting(QString::fromUtf8(kKluczCiszaOd), {}),
                                          Setting(QString::fromUtf8(kKluczCiszaDo), {}), now);
    if (!quiet.isEmpty())
        lines << quiet;
    if (NiePrzeszkadzac())
        lines << QStringLiteral("Nie przeszkadzać (pulpit): bez dźwięku i migania");
    return lines;
}

// Runs the model's checks after a cycle and returns whether any server is out of reach. The answer
// does not depend on the mute or on whether a notice was shown.
bool TAlerty::AfterCycle(const TMonitor& monitor)
{
    // Told apart from device events: the pane's error lines stay as they are; this says once that a
    // server has been out of reach for three cycles, and once that it is back.
    const TSerweryAlertow serwery = Serwery(monitor);
    Wykonaj(model_.PoCyklu(serwery, Wyciszone(), WDown(monitor)));
    // A changed key and a standing log are the server's own state: one balloon for both where
    // there is no notification service.
    std::vector<TOperacja> stan = model_.Certyfikaty(monitor.OstatniRaport(), serwery);
    const std::vector<TOperacja> logi = model_.LogiBezZmian(serwery, Wyciszone(), clock_.Now());
    stan.insert(stan.end(), logi.begin(), logi.end());
    Wykonaj(stan);
    // Skips index 0, which stands for no server.
    return std::any_of(serwery.begin() + 1, serwery.end(),
                       [](const TSerwerAlertow& s) { return !s.Dostepnosc.Dostepny(); });
}

// Withdraws settled event notices without running the other checks, for use when an
// acknowledgement or a device mute has changed what counts as Down.
void TAlerty::Odswiez(const TMonitor& monitor)
{
    Wykonaj(model_.Odswiez(WDown(monitor)));
}

void TAlerty::OknoOtwarte()
{
    Wykonaj(model_.OknoOtwarte());
}

// Works only for a window on which this object was installed as event filter. The event is passed
// on to the base class, so the window still gets its show event.
bool TAlerty::eventFilter(QObject* watched, QEvent* event)
{
    // Only a show that puts the window on screen: Qt also sends one to a hidden window whose
    // minimised state is cleared.
    if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isVisible())
        OknoOtwarte();
    return QObject::eventFilter(watched, event);
}
