#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TIni;

// Server passwords in the desktop's keyring (a Secret Service on the session bus), opt-in.
//
// With `Keyring`=1 in section "0", a server's password lives in the keyring, one entry per server
// name under the service "VelkorMonitor"; the server's `Haslo` in config.ini is then empty and
// `HasloKeyring`=1 in its section says where the password is. The marker, not the option, decides
// per server where its password is read from, so a move that stopped half way leaves every server
// readable. Without the marker the scrambled `Haslo` is used, as always.

// Section "0": "1" keeps server passwords in the keyring.
inline constexpr const char* kKluczKeyring = "Keyring";
// A server's section: "1" when its password is in the keyring.
inline constexpr const char* kKluczHasloKeyring = "HasloKeyring";
// The service of every entry; the entry's key is the server's name (blanks at the ends stripped).
inline constexpr const char* kUslugaPeku = "VelkorMonitor";
// The bound of one keyring job: room for a person to answer the keyring's unlock prompt.
inline constexpr int kLimitPekuMs = 30000;

// What became of one keyring job.
enum class TStanPeku {
    Ok,
    BrakWpisu,     // no entry under that name
    Zablokowany,   // the keyring is locked, or its unlock prompt was refused
    Niedostepny,   // no Secret Service on the session bus, or no session bus
    Blad,          // anything else the keyring reported
    Przekroczony,  // no answer within the bound
    Przerwany,     // the wait was ended from outside: the program is closing
};

struct TOdpowiedzPeku {
    TStanPeku Stan = TStanPeku::Ok;
    QString Haslo;  // the password read (reads only)
    QString Powod;  // the keyring's own words for a failure; never holds a password
    bool ok() const { return Stan == TStanPeku::Ok; }
};

using TGotowe = std::function<void(const TOdpowiedzPeku&)>;

// The keyring as asynchronous jobs on one entry each. A job calls gotowe exactly once, at once or
// later from the event loop of the thread that started it.
class TMagazynHasel {
public:
    virtual ~TMagazynHasel() = default;
    virtual void Czytaj(const QString& nazwa, TGotowe gotowe) = 0;
    virtual void Zapisz(const QString& nazwa, const QString& haslo, TGotowe gotowe) = 0;
    // An entry that is not there is removed without complaint.
    virtual void Usun(const QString& nazwa, TGotowe gotowe) = 0;
};

// The Secret Service through QtKeychain. Failures are sorted by asking the service itself
// (SearchItems) where QtKeychain cannot tell: a locked keyring reads as "no entry" there and a
// removal from a locked keyring reports success while the entry stays. A job that fails with
// the service present is tried once more on a fresh connection (the service may have restarted).
// The store may go before its jobs end; their gotowe is then never called.
class TMagazynQtKeychain : public TMagazynHasel {
public:
    explicit TMagazynQtKeychain(QString usluga = QString::fromLatin1(kUslugaPeku));
    ~TMagazynQtKeychain() override;
    TMagazynQtKeychain(const TMagazynQtKeychain&) = delete;
    TMagazynQtKeychain& operator=(const TMagazynQtKeychain&) = delete;

    void Czytaj(const QString& nazwa, TGotowe gotowe) override;
    void Zapisz(const QString& nazwa, const QString& haslo, TGotowe gotowe) override;
    void Usun(const QString& nazwa, TGotowe gotowe) override;

private:
    struct TProba;
    enum class TRodzaj { Czytaj, Zapisz, Usun };
    void Zadanie(TRodzaj rodzaj, const QString& nazwa, const QString& haslo, TGotowe gotowe, bool ponowione);
    void Sprawdz(const QString& nazwa, TGotowe gotowe);
    void Zbadaj(const QString& nazwa, std::function<void(const TProba&)> dalej);
    void Porazka(const QString& nazwa, int blad, const QString& tekst, TGotowe gotowe);

    QString usluga_;
    std::unique_ptr<QObject> kontekst_;  // receiver of the jobs' signals; goes first
};

// Waits for one job the way the program's other waits do: a local event loop, so the window
// keeps handling its events (and handlers may run inside the wait), at most limitMs.
// Przekroczony after the bound, Przerwany when the loop was ended from outside; an answer that
// comes later is dropped.
TOdpowiedzPeku CzekajNaPek(const std::function<void(TGotowe)>& start, int limitMs = kLimitPekuMs);
// The same without waiting: gotowe is called once, with the answer or, after the bound,
// Przekroczony (at once when the job answers at once).
void CzekajNaPek(const std::function<void(TGotowe)>& start, int limitMs, TGotowe gotowe);
TOdpowiedzPeku CzytajZPeku(TMagazynHasel& magazyn, const QString& nazwa, int limitMs = kLimitPekuMs);
TOdpowiedzPeku ZapiszWPeku(TMagazynHasel& magazyn, const QString& nazwa, const QString& haslo,
                           int limitMs = kLimitPekuMs);
TOdpowiedzPeku UsunZPeku(TMagazynHasel& magazyn, const QString& nazwa, int limitMs = kLimitPekuMs);

// What the keyring's users need of config.ini. The program passes TIniHasel; write errors are
// TError ("Unable to write to <path>"), as the store raises them.
class TKonfiguracjaHasel {
public:
    virtual ~TKonfiguracjaHasel() = default;
    virtual QString ReadKey(const QString& section, const QString& key, const QString& def) const = 0;
    virtual void WriteKey(const QString& section, const QString& key, const QString& value) const = 0;
    virtual void DeleteKey(const QString& section, const QString& key) const = 0;
    virtual void DeleteSrv(const QString& section) const = 0;
    virtual QString Path() const = 0;
};

class TIniHasel : public TKonfiguracjaHasel {
public:
    explicit TIniHasel(const TIni& ini) : ini_(ini) {}
    QString ReadKey(const QString& section, const QString& key, const QString& def) const override;
    void WriteKey(const QString& section, const QString& key, const QString& value) const override;
    void DeleteKey(const QString& section, const QString& key) const override;
    void DeleteSrv(const QString& section) const override;
    QString Path() const override;

private:
    const TIni& ini_;
};

// `Keyring` of section "0" is exactly "1".
bool KeyringWlaczony(const TKonfiguracjaHasel& cfg);
// The server's section holds the marker (`HasloKeyring` exactly "1").
bool HasloWPeku(const TKonfiguracjaHasel& cfg, const QString& sekcja);

// Why a keyring job failed, as part of a sentence ("pęk kluczy systemu jest zablokowany (...)");
// limitMs is the bound the job was given. Empty for a job that worked.
QString PowodPeku(const TOdpowiedzPeku& odp, int limitMs = kLimitPekuMs);

// What a move did, for the caller to show.
struct TPrzeniesienie {
    QStringList Przeniesione;  // names of the servers whose passwords moved
    QString Sekcja;            // the server where it stopped; empty when nothing stopped it
    QString Blad;              // why it stopped, a whole sentence; empty when nothing stopped it
    QStringList Uwagi;         // what went wrong without stopping (a copy left behind, a fallback)
    bool ok() const { return Blad.isEmpty(); }
};

// A server's password for a download, or why there is none.
struct THasloSerwera {
    QString Haslo;
    QString Blad;  // a whole sentence naming the server and what to do; empty on success
    bool Pek = false;  // the keyring itself could not give it (not there, locked, no entry, no answer)
    bool ok() const { return Blad.isEmpty(); }
};

// A function of a password: scrambling or unscrambling with the installation's key. It may raise
// TError (a key file that is missing or unusable).
using TSzyfr = std::function<QString(const QString&)>;

// The moves between config.ini and the keyring, and the password provider. Each call waits for
// its keyring jobs (CzekajNaPek). Make one object per use (a cycle, a dialog's action): after a
// failure of the keyring itself (not there, locked, no answer) the object asks it nothing more and
// gives the later servers the same answer, so a cycle waits at most once.
class TPekKluczy {
public:
    TPekKluczy(const TKonfiguracjaHasel& cfg, TMagazynHasel& magazyn, TSzyfr szyfruj, TSzyfr deszyfruj,
               int limitMs = kLimitPekuMs);

    // Switching on: every server of slots 1..5 with a `Haslo` and no marker gets its password into
    // the keyring (written, read back and compared) before config.ini gets `HasloKeyring`=1 and an
    // empty `Haslo`. Stops at the first failure, leaving that server's copies as they were.
    // Servers that were moved stay moved; calling it again carries on where it stopped. A marked
    // server whose old `Haslo` stayed behind (a stop between the two writes) gets it emptied once
    // the keyring shows the same password.
    TPrzeniesienie WlaczPek();

    // Switching off: every server with the marker gets the password read from the keyring, written
    // scrambled to `Haslo` (and read back) and the marker removed, and only then its entry removed.
    // Stops at the first failure.
    TPrzeniesienie WylaczPek();

    // The server editor's save, in place of writing `Haslo`, after it has written `Nazwa`:
    // stores haslo for the server of sekcja under its new name. With the option on, in the keyring
    // (written and read back before the marker is set); should the keyring fail, and with the option
    // off, scrambled in `Haslo`, the marker removed. A keyring entry under staraNazwa (the name the
    // server had when the editor opened; empty for a new server) that is no longer used is removed
    // afterwards: that is also how a rename moves the entry. config.ini write errors pass through as
    // TError; keyring trouble never does (it goes to Uwagi).
    TPrzeniesienie ZapiszHaslo(const QString& sekcja, const QString& haslo, const QString& staraNazwa);

    // Deleting a server, in place of DeleteSrv: the section goes (a write error passes through as
    // TError and removes nothing), then its keyring entry, if it had one. A removal that fails is
    // reported in Blad: the server is gone but a copy of its password stays in the keyring.
    TPrzeniesienie UsunSerwer(const QString& sekcja);

    // The password for the cycle's download of sekcja: from the keyring when the section has the
    // marker, else the unscrambled `Haslo` (errors of deszyfruj pass through). When the keyring
    // fails and the section still holds a `Haslo`, that is used. Otherwise Blad says which server,
    // what is wrong and what to do.
    THasloSerwera HasloSerwera(const QString& sekcja);
    // The same without waiting in an event loop: gotowe is called once, at once or when the keyring
    // answers (or the bound passes). Keep the object alive until then. Errors of deszyfruj on the
    // way without the keyring pass through; later ones go to Blad.
    void HasloSerwera(const QString& sekcja, std::function<void(const THasloSerwera&)> gotowe);

private:
    TOdpowiedzPeku Czytaj(const QString& nazwa);
    THasloSerwera ZOdpowiedzi(const QString& sekcja, const QString& nazwa, const TOdpowiedzPeku& c) const;
    TOdpowiedzPeku Zapisz(const QString& nazwa, const QString& haslo);
    TOdpowiedzPeku Usun(const QString& nazwa);
    void AwariaPeku(const TOdpowiedzPeku& odp);
    QString Powod(const TOdpowiedzPeku& odp) const;
    QString UsunZnacznik(const QString& sekcja) const;
    QString NazwaSerwera(const QString& sekcja) const;
    QString PowtorzonaNazwa(int slot, const QString& nazwa) const;

    const TKonfiguracjaHasel& cfg_;
    TMagazynHasel& magazyn_;
    TSzyfr szyfruj_;
    TSzyfr deszyfruj_;
    int limitMs_;
    TOdpowiedzPeku awaria_;  // the keyring's own failure, once it has failed
};
