/*
 * Builds the closures through which the editor, the options dialog and the monitoring cycle reach
 * server passwords. Keyring entries written or removed here are keyed by the server's name after
 * TrimCtl, while TPekKluczy is asked by slot, so a read by name first goes through SekcjaSerwera.
 * The closures capture this object, which must therefore outlive them. Interactive calls each make
 * their own TPekKluczy; a cycle shares one among its servers.
 */
#include "Hasla.h"

#include "Aplikacja.h"
#include "Error.h"
#include "INI.h"
#include "Serwery.h"

#include <memory>

THasla::THasla(const TIni& ini, TMagazynHasel& magazyn, TSzyfr szyfruj, TSzyfr deszyfruj, int limitMs)
    : ini_(ini), cfg_(ini), magazyn_(magazyn), szyfruj_(std::move(szyfruj)), deszyfruj_(std::move(deszyfruj)),
      limitMs_(limitMs)
{
}

// Both sides are trimmed before an exact, case-sensitive comparison, and the lowest matching slot
// wins when names repeat. Slots start at 1 because section "0" holds the program's options.
QString THasla::SekcjaSerwera(const QString& nazwa) const
{
    const QString szukana = TrimCtl(nazwa);
    for (int i = 1; i <= MaxSerwerow; ++i)
        if (TrimCtl(ini_.ReadSrvKey(QString::number(i), QStringLiteral("Nazwa"))) == szukana)
            return QString::number(i);
    return {};
}

TPasswordStore THasla::EditorStore()
{
    TPasswordStore store;
    store.readKeyring = [this](const QString& nazwa) -> std::optional<QString> {
        const QString sekcja = SekcjaSerwera(nazwa);
        TPekKluczy pek(cfg_, magazyn_, szyfruj_, deszyfruj_, limitMs_);
        const THasloSerwera h = pek.HasloSerwera(sekcja);
        if (!h.ok())
            throw TError(h.Blad);  // the editor shows it once its other fields are in
        return h.Haslo;
    };
    store.saveKeyring = [this](const QString& nazwa, const QString& haslo, const QString& staraNazwa) {
        const QString klucz = TrimCtl(nazwa);
        // Shows the reason and yields false, so a failing step before the old entry is touched can
        // report and leave in one return.
        auto odmowa = [&](const QString& powod) {
            TAplikacja::ShowError(QStringLiteral("Nie udało się zapisać hasła serwera „%1” w pęku kluczy systemu: %2. "
                                                 "Uruchom albo odblokuj pęk kluczy, albo wyłącz w opcjach "
                                                 "przechowywanie haseł w pęku kluczy")
                                      .arg(klucz, powod));
            return false;
        };
        const TOdpowiedzPeku zapis = ZapiszWPeku(magazyn_, klucz, haslo, limitMs_);
        if (!zapis.ok())
            return odmowa(PowodPeku(zapis, limitMs_));
        // Believed only once it reads back the same: the editor then empties Haslo in config.ini.
        const TOdpowiedzPeku odczyt = CzytajZPeku(magazyn_, klucz, limitMs_);
        if (!odczyt.ok())
            return odmowa(PowodPeku(odczyt, limitMs_));
        if (odczyt.Haslo != haslo)
            return odmowa(QStringLiteral("hasło odczytane z pęku kluczy systemu różni się od zapisanego"));
        const QString stary = TrimCtl(staraNazwa);
        // The old entry goes only after the new one has been verified, so an earlier failure
        // leaves it usable. Equal trimmed names mean one entry, and deleting it would lose the
        // password just stored.
        if (!stary.isEmpty() && stary != klucz) {
            const TOdpowiedzPeku usun = UsunZPeku(magazyn_, stary, limitMs_);
            if (!usun.ok())
                TAplikacja::ShowError(QStringLiteral("Nie udało się usunąć starej kopii hasła serwera „%1” z pęku "
                                                     "kluczy systemu: %2")
                                          .arg(stary, PowodPeku(usun, limitMs_)));
        }
        return true;
    };
    // Takes the name, not the slot: the options dialog has already deleted the server's section
    // when it calls this.
    store.deleteKeyring = [this](const QString& nazwa) {
        const QString klucz = TrimCtl(nazwa);
        const TOdpowiedzPeku usun = UsunZPeku(magazyn_, klucz, limitMs_);
        if (!usun.ok())
            TAplikacja::ShowError(QStringLiteral("Nie udało się usunąć hasła serwera „%1” z pęku kluczy systemu: %2")
                                      .arg(klucz, PowodPeku(usun, limitMs_)));
    };
    return store;
}

std::function<bool(bool)> THasla::KeyringSwitch()
{
    return [this](bool on) {
        TPekKluczy pek(cfg_, magazyn_, szyfruj_, deszyfruj_, limitMs_);
        const TPrzeniesienie wynik = on ? pek.WlaczPek() : pek.WylaczPek();
        QStringList tekst = wynik.Uwagi;
        // Notes alone still open a box but count as success; an error goes first, so one error and
        // two notes make three lines.
        if (!wynik.ok())
            tekst.prepend(wynik.Blad);
        if (!tekst.isEmpty())
            TAplikacja::ShowError(tekst.join(QStringLiteral(".\n")));
        return wynik.ok();
    };
}

TMonitor::CyclePasswords THasla::CyclePasswords()
{
    return [this]() -> TMonitor::Password {
        auto pek = std::make_shared<TPekKluczy>(cfg_, magazyn_, szyfruj_, deszyfruj_, limitMs_);
        // The slot alone selects the section, for example slot 3 reads "3"; the name is ignored.
        return [pek](int slot, const QString&, TMonitor::PasswordDone gotowe) {
            // The keyring's answer comes later; the object lives until it has come.
            pek->HasloSerwera(QString::number(slot),
                              [pek, gotowe](const THasloSerwera& h) { gotowe(h.Haslo, h.Blad, h.Pek); });
        };
    };
}
