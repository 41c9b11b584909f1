// Server passwords in the keyring: the moves, the editor's save, deleting a server and the
// password provider against a keyring whose jobs fail at a chosen call, and config.ini writes
// that fail at a chosen call. After every failure each server's password must still be found.

#include "Error.h"
#include "INI.h"
#include "PekKluczy.h"
#include "Szyfrator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, and QString lives in the global
// namespace, so this overload and the next must stay outside the anonymous namespace. Without them
// a failed comparison would not show the texts as readable strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{' << l.join(", ").toStdString() << '}';
}

namespace {

// A \x escape takes in as many hex digits as follow it, so the literal is cut into pieces wherever
// the next letter could be read as one: "\x01A" would be a single character, "\x01" "A" is two.
// Joining the pieces back together would change the key.
const QString kKey = QString::fromUtf16(u"\x01" "A\x02" "bc\x03" "De\x04" "fgh\x05" "ij\u00E9klmno");

// Sz and De share one key and have the shape of the two cipher functions given to TPekKluczy. The
// tests can therefore prepare and read Haslo values without going through the class under test.
QString Sz(const QString& p) { return Szyfruj(kKey, p); }
QString De(const QString& p) { return Deszyfruj(kKey, p); }

// The keyring: entries in memory, each job answered from the event loop (or at once), a chosen
// call of a chosen kind failing, a read that answers wrongly, or no answer at all.
class TFakePek : public TMagazynHasel {
public:
    // The values index wywolania, so Czyt, Zap and Usu must stay 0, 1 and 2, and a new kind needs
    // a larger array.
    enum Op { Czyt, Zap, Usu };
    // An aggregate with defaults: A{Zap, 2} means that the second write answers Blad, while
    // A{Czyt, 2, TStanPeku::Ok, true} means that the second read succeeds with a wrong password.
    struct Awaria {
        Op op;
        int ktory;  // 1-based count of calls of that kind
        TStanPeku stan = TStanPeku::Blad;
        bool klamie = false;  // a read that answers a different password instead of failing
    };

    std::map<QString, QString> wpisy;
    // Matched against the running count in wywolania, not counted from the moment it is set. A
    // test that arms it after earlier jobs must zero the counts first or use Ile(op) + 1.
    std::optional<Awaria> awaria;
    bool odRazu = false;  // answer inside the call
    bool milczy = false;  // never answer
    int opoznienieMs = 0;
    int wywolania[3] = {0, 0, 0};
    // One line per call, in call order, written before it is decided how the call ends. Refused
    // and unanswered jobs are therefore listed too.
    QStringList dziennik;

    void Czytaj(const QString& nazwa, TGotowe gotowe) override
    {
        // The work is handed over as a function so that Odpowiedz can leave it out: a job chosen
        // to fail leaves wpisy as it was.
        Odpowiedz(Czyt, "czytaj " + nazwa, std::move(gotowe), [this, nazwa]() -> TOdpowiedzPeku {
            const auto it = wpisy.find(nazwa);
            if (it == wpisy.end())
                return {TStanPeku::BrakWpisu, {}, "No such secret item"};
            return {TStanPeku::Ok, it->second, {}};
        });
    }
    void Zapisz(const QString& nazwa, const QString& haslo, TGotowe gotowe) override
    {
        Odpowiedz(Zap, "zapisz " + nazwa, std::move(gotowe), [this, nazwa, haslo]() -> TOdpowiedzPeku {
            wpisy[nazwa] = haslo;
            return {};
        });
    }
    void Usun(const QString& nazwa, TGotowe gotowe) override
    {
        Odpowiedz(Usu, "usun " + nazwa, std::move(gotowe), [this, nazwa]() -> TOdpowiedzPeku {
            wpisy.erase(nazwa);
            return {};
        });
    }

    int Ile(Op op) const { return wywolania[op]; }

private:
    // Context object of the pending timers. When the fake is destroyed Qt drops their answers, so
    // no callback runs on behalf of a keyring that is gone.
    QObject kontekst_;

    // Common path of the three jobs: log, count, choose the outcome, then answer. The work on
    // wpisy is done inside the call and the answer alone is delayed, so wpisy may already have
    // changed while the caller is still waiting.
    void Odpowiedz(Op op, const QString& wpis, TGotowe gotowe, std::function<TOdpowiedzPeku()> wykonaj)
    {
        dziennik << wpis;
        const int n = ++wywolania[op];
        // Comes after the log and the count but before the work: a silent job is seen as asked,
        // yet it changes nothing in wpisy.
        if (milczy)
            return;
        TOdpowiedzPeku odp;
        if (awaria && awaria->op == op && awaria->ktory == n) {
            if (awaria->klamie) {
                // The real answer with one character added: stored "g4mm@" comes back as "g4mm@?"
                // with the status of a good read. The stan of the failure is not used here, so
                // only comparing the passwords can reveal it.
                odp = wykonaj();
                odp.Haslo += "?";
            } else {
                odp = {awaria->stan, {}, "the keyring refused"};
            }
        } else {
            odp = wykonaj();
        }
        // Calls back before Czytaj, Zapisz or Usun has returned. A caller has to cope with an
        // answer that arrives before it starts to wait.
        if (odRazu)
            gotowe(odp);
        else
            QTimer::singleShot(opoznienieMs, &kontekst_, [gotowe, odp] { gotowe(odp); });
    }
};

// config.ini in a temporary folder through the real store; the chosen write (counting every
// WriteKey, DeleteKey and DeleteSrv) fails as the store fails, or a DeleteKey passes over the key.
class TIniZAwaria : public TKonfiguracjaHasel {
public:
    explicit TIniZAwaria(const QString& folder) : ini_(folder) {}
    // Counted from 1 by Licz, so 0 turns the failure off. The count runs across WriteKey,
    // DeleteKey and DeleteSrv together, not per method.
    int awariaZapisu = 0;        // the n-th write raises
    int pominiecieUsuniecia = 0; // the n-th write, a DeleteKey, silently does nothing
    int zapisy = 0;

    QString ReadKey(const QString& s, const QString& k, const QString& d) const override { return ini_.ReadKey(s, k, d); }
    void WriteKey(const QString& s, const QString& k, const QString& v) const override
    {
        Licz();
        ini_.WriteKey(s, k, v);
    }
    // The one override that heeds the result of Licz. WriteKey and DeleteSrv ignore it, so
    // pominiecieUsuniecia has an effect only when its number falls on a DeleteKey.
    void DeleteKey(const QString& s, const QString& k) const override
    {
        if (Licz())
            ini_.DeleteKey(s, k);
    }
    void DeleteSrv(const QString& s) const override
    {
        Licz();
        ini_.DeleteSrv(s);
    }
    QString Path() const override { return ini_.path(); }
    // Direct way to the store, past Licz: writes made here are not counted and cannot be made to
    // fail. The tests use it to prepare and inspect the file without shifting the numbers of the
    // writes under test.
    const TIni& ini() const { return ini_; }

private:
    TIni ini_;
    bool Licz() const
    {
        // The overridden writers are const, but the count has to grow. Casting const away is
        // defined as long as the object itself is not const, so do not declare a const TIniZAwaria
        // and write through it.
        auto* self = const_cast<TIniZAwaria*>(this);
        const int n = ++self->zapisy;
        // Raised before the store is touched, so the chosen write leaves config.ini as it was.
        if (n == awariaZapisu)
            throw TError("Unable to write to " + ini_.path());
        return n != pominiecieUsuniecia;
    }
};

struct Serwer {
    QString sekcja;
    QString nazwa;
    QString haslo;
};

// Slot 3 is free; slot 5 has no password. Passwords with letters beyond ASCII.
const std::vector<Serwer> kSerwery = {
    {"1", "Alfa", QString::fromUtf8("ałfa-1")},
    {"2", "Beta", QString::fromUtf8("b€ta hasło")},
    {"4", "Gamma", "g4mm@"},
};

class PekTest : public ::testing::Test {
protected:
    // Must stay above cfg, whose initializer takes dir.path(). Members are built in declaration
    // order and destroyed in reverse, so the folder also outlives the store that writes into it.
    QTemporaryDir dir;
    TIniZAwaria cfg{dir.path()};
    TFakePek pek;

    void SetUp() override
    {
        // Written through ini(), so zapisy is still 0 when a test starts and awariaZapisu = 1
        // means the first write of the call under test.
        for (const Serwer& s : kSerwery) {
            cfg.ini().WriteKey(s.sekcja, "Nazwa", s.nazwa);
            cfg.ini().WriteKey(s.sekcja, "IP", "10.0.0." + s.sekcja);
            cfg.ini().WriteKey(s.sekcja, "Haslo", Sz(s.haslo));
        }
        cfg.ini().WriteKey("5", "Nazwa", "Bez hasla");
        cfg.ini().WriteKey("5", "Haslo", "");
    }

    // A new object for each call, over the same cfg and pek. This matters because a TPekKluczy
    // remembers that the keyring failed: one object stands for one cycle, and calling Pek() again
    // starts the next.
    TPekKluczy Pek(int limitMs = 5000) { return TPekKluczy(cfg, pek, Sz, De, limitMs); }

    QString Haslo(const QString& s) const { return cfg.ini().ReadSrvKey(s, "Haslo"); }
    bool Znacznik(const QString& s) const { return cfg.ini().ReadSrvKey(s, "HasloKeyring") == "1"; }

    // Where a server's password can be found now: the keyring when marked, config.ini's Haslo
    // otherwise, and the provider of a healthy program gives that same password.
    void OczekujWszystkieHasla(const char* gdzie)
    {
        for (const Serwer& s : kSerwery) {
            SCOPED_TRACE(std::string(gdzie) + ", server " + s.nazwa.toStdString());
            // The count comes first because at() throws when the entry is missing.
            const bool wPeku = pek.wpisy.count(s.nazwa) && pek.wpisy.at(s.nazwa) == s.haslo;
            const bool wPliku = De(Haslo(s.sekcja)) == s.haslo;
            EXPECT_TRUE(wPeku || wPliku);
            if (Znacznik(s.sekcja))
                EXPECT_TRUE(wPeku) << "marked, so the keyring must hold it";
            else
                EXPECT_TRUE(wPliku) << "not marked, so config.ini must hold it";
            // A copy of the entries in a fake with no failure armed, and a second store on the
            // same folder with its own counters. The check then sees what was really left behind,
            // is not hit by the failure under test, and does not disturb the counts or the log of
            // pek.
            TFakePek zdrowy;
            zdrowy.wpisy = pek.wpisy;
            TIniZAwaria zdrowyPlik(dir.path());
            TPekKluczy dostawca(zdrowyPlik, zdrowy, Sz, De);
            const THasloSerwera h = dostawca.HasloSerwera(s.sekcja);
            EXPECT_TRUE(h.ok()) << h.Blad.toStdString();
            EXPECT_EQ(h.Haslo, s.haslo);
        }
    }

    // Starting point for tests that need the passwords in the keyring already. It returns void
    // because ASSERT_ macros require that; a failed ASSERT leaves this helper but not the test
    // that called it.
    void WszystkoWPeku()
    {
        const TPrzeniesienie w = Pek().WlaczPek();
        ASSERT_TRUE(w.ok()) << w.Blad.toStdString();
        ASSERT_EQ(w.Przeniesione, QStringList({"Alfa", "Beta", "Gamma"}));
        pek.dziennik.clear();
        // The switch-on has used three writes, three reads and several config.ini writes. With the
        // counts back at zero, tests can number failures from 1; the entries and markers stay.
        pek.wywolania[0] = pek.wywolania[1] = pek.wywolania[2] = 0;
        cfg.zapisy = 0;
    }
};

// QCoreApplication::exit makes every later local loop return at once until the application's
// own loop runs again: run it once, so the tests after this one wait as usual.
struct PoWyjsciu {
    ~PoWyjsciu()
    {
        // exit() works on a loop that is running, so it is queued first and takes effect once
        // exec() below has started. Being in a destructor, this also happens when an ASSERT leaves
        // the test early.
        QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
};

}  // namespace

TEST_F(PekTest, SwitchingOnMovesEveryPasswordAndLeavesOnlyTheMarker)
{
    const TPrzeniesienie w = Pek().WlaczPek();
    EXPECT_TRUE(w.ok()) << w.Blad.toStdString();
    EXPECT_EQ(w.Przeniesione, QStringList({"Alfa", "Beta", "Gamma"}));
    EXPECT_TRUE(w.Sekcja.isEmpty());
    for (const Serwer& s : kSerwery) {
        EXPECT_EQ(pek.wpisy[s.nazwa], s.haslo);
        EXPECT_EQ(Haslo(s.sekcja), "");
        EXPECT_TRUE(Znacznik(s.sekcja));
    }
    EXPECT_FALSE(Znacznik("5")) << "a server without a password has nothing to move";
    EXPECT_FALSE(Znacznik("3"));
    // Slots 3 and 5 must not give rise to entries: one is free and the other has an empty Haslo.
    EXPECT_EQ(pek.wpisy.size(), 3u);
    // Written, read back, and only then config.ini.
    EXPECT_EQ(pek.dziennik.mid(0, 2), QStringList({"zapisz Alfa", "czytaj Alfa"}));

    // Switching on again finds nothing left to move.
    pek.dziennik.clear();
    EXPECT_TRUE(Pek().WlaczPek().Przeniesione.isEmpty());
    EXPECT_TRUE(pek.dziennik.isEmpty());
}

TEST_F(PekTest, SwitchingOffPutsEveryPasswordBackScrambledAndEmptiesTheKeyring)
{
    WszystkoWPeku();
    const TPrzeniesienie w = Pek().WylaczPek();
    EXPECT_TRUE(w.ok()) << w.Blad.toStdString();
    EXPECT_EQ(w.Przeniesione, QStringList({"Alfa", "Beta", "Gamma"}));
    for (const Serwer& s : kSerwery) {
        EXPECT_EQ(De(Haslo(s.sekcja)), s.haslo);
        EXPECT_NE(Haslo(s.sekcja), s.haslo) << "scrambled, never in clear";
        // Znacznik would also be false for a marker of "0". The default "none" tells a key that
        // was removed from one that was merely changed.
        EXPECT_EQ(cfg.ini().ReadKey(s.sekcja, "HasloKeyring", "none"), "none") << "the marker is removed";
    }
    EXPECT_TRUE(pek.wpisy.empty());
    // The entry goes only after config.ini holds the password.
    EXPECT_EQ(pek.dziennik.mid(0, 2), QStringList({"czytaj Alfa", "usun Alfa"}));
}

// Every way a move can fail, at the second server (Beta), and what must hold afterwards: the
// move stops at Beta and says so, Alfa stays moved, Gamma is untouched, Beta's password is where
// the row says, no password is lost, and the same move run again with nothing failing finishes.
TEST(PekRuchy, EveryFailureStopsAtItsServerAndLosesNoPassword)
{
    using A = TFakePek::Awaria;
    struct Przypadek {
        const char* opis;
        bool wlacz;  // switching on (else off)
        std::optional<A> awaria;
        // Each server takes two config.ini writes in either direction, so Alfa uses numbers 1 and
        // 2 and Beta 3 and 4. Switching on, 3 is Beta's marker and 4 the emptying of its Haslo;
        // switching off, 3 is Haslo and 4 the removal of the marker.
        int awariaZapisu;         // the config.ini write that raises, counted from the move's start
        // Shares the count with awariaZapisu: 4 is Beta's DeleteKey when switching off. Nothing is
        // raised, so the move can notice it only by checking the marker afterwards, and it must
        // then keep the keyring entry.
        int pominiecieUsuniecia;  // the config.ini DeleteKey that does nothing
        const char* powod;        // a piece of the text that says why
        // Beta afterwards:
        bool przeniesiona;  // counted as moved
        bool oznaczona;     // HasloKeyring=1
        // False also in the rows where the keyring write had succeeded but the read back or the
        // marker write then failed: the move has to take back the entry it has just made. It stays
        // true once the marker is written, since the keyring is then where the password is looked
        // up.
        bool wPeku;         // has an entry
        // Compares the scrambled text from before the move with that after it. Switching off
        // starts from an empty Haslo, so a failure at the marker gives false: the password is then
        // in both places, and the marker makes the keyring copy the valid one.
        bool hasloJakBylo;  // Haslo unchanged
    };
    // Switching on, per server: keyring write, read back, config.ini marker, config.ini Haslo.
    // Switching off, per server: keyring read, config.ini Haslo, config.ini marker, keyring removal.
    const Przypadek przypadki[] = {
        {"on: keyring write", true, A{TFakePek::Zap, 2}, 0, 0, "the keyring refused", false, false, false, true},
        {"on: keyring locked", true, A{TFakePek::Zap, 2, TStanPeku::Zablokowany}, 0, 0, "jest zablokowany", false,
         false, false, true},
        {"on: no answer", true, std::nullopt, 0, 0, "nie odpowiedział w ciągu 1 s", false, false, false, true},
        {"on: read back fails", true, A{TFakePek::Czyt, 2}, 0, 0, "the keyring refused", false, false, false, true},
        {"on: read back differs", true, A{TFakePek::Czyt, 2, TStanPeku::Ok, true}, 0, 0, "różni się", false, false,
         false, true},
        {"on: marker write", true, std::nullopt, 3, 0, "Unable to write to", false, false, false, true},
        {"on: emptying Haslo", true, std::nullopt, 4, 0, "Unable to write to", false, true, true, true},
        {"off: keyring read", false, A{TFakePek::Czyt, 2}, 0, 0, "the keyring refused", false, true, true, true},
        {"off: keyring unavailable", false, A{TFakePek::Czyt, 2, TStanPeku::Niedostepny}, 0, 0, "jest niedostępny",
         false, true, true, true},
        {"off: entry missing", false, A{TFakePek::Czyt, 2, TStanPeku::BrakWpisu}, 0, 0, "nie ma tego hasła", false,
         true, true, true},
        {"off: Haslo write", false, std::nullopt, 3, 0, "Unable to write to", false, true, true, true},
        {"off: marker left in place", false, std::nullopt, 0, 4, "Unable to write to", false, true, true, false},
        {"off: marker removal raises", false, std::nullopt, 4, 0, "Unable to write to", false, true, true, false},
        {"off: keyring removal", false, A{TFakePek::Usu, 2}, 0, 0, "nie udało się usunąć", true, false, true, false},
    };
    for (const Przypadek& p : przypadki) {
        SCOPED_TRACE(p.opis);
        // A new folder, store and keyring for each row, so what one failure leaves behind cannot
        // reach the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        TIniZAwaria plik(dir.path());
        TFakePek klucze;
        for (const Serwer& s : kSerwery) {
            plik.ini().WriteKey(s.sekcja, "Nazwa", s.nazwa);
            plik.ini().WriteKey(s.sekcja, "Haslo", Sz(s.haslo));
        }
        // Rows that switch off need the passwords in the keyring first. This runs before any
        // failure is armed.
        if (!p.wlacz) {
            ASSERT_TRUE(TPekKluczy(plik, klucze, Sz, De).WlaczPek().ok());
        }
        // The preparing switch-on has already made three reads and three writes. Without this
        // reset a failure set for read 2 would never match in the rows that switch off.
        klucze.wywolania[0] = klucze.wywolania[1] = klucze.wywolania[2] = 0;
        const QString betaPrzed = plik.ini().ReadSrvKey("2", "Haslo");
        klucze.awaria = p.awaria;
        plik.zapisy = 0;
        plik.awariaZapisu = p.awariaZapisu;
        plik.pominiecieUsuniecia = p.pominiecieUsuniecia;

        TPrzeniesienie w;
        // This row is picked by its text, so opis must keep the words "no answer". Renamed, it
        // would run an ordinary move with no failure and the checks below would not hold.
        if (QByteArray(p.opis).contains("no answer")) {
            // Alfa's two jobs answer, Beta's write never does.
            class TMilknie : public TFakePek {
            public:
                void Zapisz(const QString& n, const QString& h, TGotowe g) override
                {
                    // The milczy flag would silence Alfa's jobs as well. Dropping the callback for
                    // this one name lets Alfa finish, so the move stops at Beta as in the other
                    // rows.
                    if (n == "Beta")
                        return;
                    TFakePek::Zapisz(n, h, std::move(g));
                }
            } milknie;
            // A short limit, because the test really waits for it. The message gives whole
            // seconds, rounded up: 300 ms is reported as 1 s.
            TPekKluczy ruch(plik, milknie, Sz, De, 300);
            w = ruch.WlaczPek();
            // The checks below and the repeated move work on klucze, so it takes over what the
            // silent keyring holds: Alfa's entry and none for Beta.
            klucze.wpisy = milknie.wpisy;
        } else {
            TPekKluczy ruch(plik, klucze, Sz, De);
            w = p.wlacz ? ruch.WlaczPek() : ruch.WylaczPek();
        }

        EXPECT_FALSE(w.ok());
        EXPECT_EQ(w.Sekcja, "2");
        EXPECT_TRUE(w.Blad.contains(QString::fromUtf8(p.powod))) << w.Blad.toStdString();
        // Three openings: a failed switch-on, a failed switch-off, and the case where the password
        // did reach config.ini and only the old entry could not be removed. The last must not
        // claim that the move failed.
        const QString poczatek = p.przeniesiona ? QString::fromUtf8("Hasło serwera „Beta” przeniesiono do pliku konfiguracji")
                                 : p.wlacz      ? QString::fromUtf8("Nie udało się przenieść hasła serwera „Beta” do pęku kluczy systemu: ")
                                                : QString::fromUtf8("Nie udało się przenieść hasła serwera „Beta” z pęku kluczy systemu do pliku konfiguracji: ");
        EXPECT_TRUE(w.Blad.startsWith(poczatek)) << w.Blad.toStdString();
        for (const Serwer& s : kSerwery)
            EXPECT_FALSE(w.Blad.contains(s.haslo)) << "no password in the text";
        EXPECT_EQ(w.Przeniesione, p.przeniesiona ? QStringList({"Alfa", "Beta"}) : QStringList({"Alfa"}));

        const auto oznaczony = [&](const QString& s) { return plik.ini().ReadSrvKey(s, "HasloKeyring") == "1"; };
        EXPECT_EQ(oznaczony("1"), p.wlacz) << "Alfa stays moved";
        // The opposite of Alfa: the move never got this far, so Gamma is still unmarked when
        // switching on and still marked, with its entry, when switching off.
        EXPECT_EQ(oznaczony("4"), !p.wlacz) << "Gamma is untouched";
        EXPECT_EQ(klucze.wpisy.count("Gamma") > 0, !p.wlacz);
        EXPECT_EQ(oznaczony("2"), p.oznaczona);
        EXPECT_EQ(klucze.wpisy.count("Beta") > 0, p.wPeku);
        EXPECT_EQ(plik.ini().ReadSrvKey("2", "Haslo") == betaPrzed, p.hasloJakBylo);

        // Every password is still there, and the provider finds it.
        for (const Serwer& s : kSerwery) {
            SCOPED_TRACE(s.nazwa.toStdString());
            const bool wPeku = klucze.wpisy.count(s.nazwa) && klucze.wpisy.at(s.nazwa) == s.haslo;
            const bool wPliku = De(plik.ini().ReadSrvKey(s.sekcja, "Haslo")) == s.haslo;
            // The marker decides which copy counts. A correct password in the other place does not
            // satisfy this check.
            EXPECT_TRUE(oznaczony(s.sekcja) ? wPeku : wPliku);
            TFakePek zdrowy;
            zdrowy.wpisy = klucze.wpisy;
            TIniZAwaria zdrowyPlik(dir.path());
            const THasloSerwera h = TPekKluczy(zdrowyPlik, zdrowy, Sz, De).HasloSerwera(s.sekcja);
            EXPECT_EQ(h.Haslo, s.haslo) << h.Blad.toStdString();
        }

        // Nothing failing now: the same move, asked again, finishes.
        klucze.awaria.reset();
        plik.awariaZapisu = plik.pominiecieUsuniecia = 0;
        TPekKluczy znowu(plik, klucze, Sz, De);
        const TPrzeniesienie dalej = p.wlacz ? znowu.WlaczPek() : znowu.WylaczPek();
        EXPECT_TRUE(dalej.ok()) << dalej.Blad.toStdString();
        for (const Serwer& s : kSerwery) {
            EXPECT_EQ(oznaczony(s.sekcja), p.wlacz);
            if (p.wlacz) {
                EXPECT_EQ(klucze.wpisy[s.nazwa], s.haslo);
                EXPECT_EQ(plik.ini().ReadSrvKey(s.sekcja, "Haslo"), "") << "no copy left in config.ini";
            } else
                EXPECT_EQ(De(plik.ini().ReadSrvKey(s.sekcja, "Haslo")), s.haslo);
        }
        if (!p.wlacz) {
            // In the row "off: keyring removal" Beta has already lost its marker, so the repeated
            // move passes over it and its entry remains: 1 entry. In the other rows that switch
            // off, the repeat empties the keyring: 0.
            EXPECT_EQ(klucze.wpisy.size(), p.przeniesiona ? 1u : 0u) << "a copy whose removal failed is reported, not retried";
        }
    }
}

TEST_F(PekTest, SwitchingOnStopsAtAPasswordThatCannotBeUnscrambled)
{
    const TSzyfr zepsuty = [](const QString& h) -> QString {
        // Recognises Beta by its scrambled text, which relies on Szyfruj giving the same result
        // for the same password. The other servers are unscrambled normally, so Alfa still moves.
        if (h == Sz(kSerwery[1].haslo))
            throw TError("Key file /x/velkor.key is missing");
        return De(h);
    };
    const TPrzeniesienie w = TPekKluczy(cfg, pek, Sz, zepsuty).WlaczPek();
    EXPECT_EQ(w.Sekcja, "2");
    EXPECT_EQ(w.Blad, QString::fromUtf8("Nie udało się przenieść hasła serwera „Beta” do pęku kluczy systemu: "
                                        "Key file /x/velkor.key is missing"));
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u);
    // The helper builds its provider with the working De, so it shows that Beta's Haslo was left
    // intact and becomes readable again with the right key.
    OczekujWszystkieHasla("after the key failed");
}

TEST_F(PekTest, TwoServersWithOneNameAreNotMovedIntoOneEntry)
{
    cfg.ini().WriteKey("3", "Nazwa", " Beta ");  // the same name once stripped
    cfg.ini().WriteKey("3", "Haslo", Sz("inne"));
    const TPrzeniesienie w = Pek().WlaczPek();
    // Entries are named after the server, so a second "Beta" would overwrite the first one's
    // password. The move stops at slot 2, the first of the pair it meets, before anything is
    // written for either.
    EXPECT_EQ(w.Sekcja, "2");
    EXPECT_TRUE(w.Blad.contains(QString::fromUtf8("tę samą nazwę"))) << w.Blad.toStdString();
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u);
    EXPECT_EQ(De(Haslo("2")), kSerwery[1].haslo);
    EXPECT_EQ(De(Haslo("3")), "inne");
}

TEST_F(PekTest, ProviderReadsTheKeyringForMarkedServersAndHasloOtherwise)
{
    WszystkoWPeku();
    cfg.ini().WriteKey("1", "HasloKeyring", "0");  // Alfa back in the file by hand
    cfg.ini().WriteKey("1", "Haslo", Sz("z pliku"));
    // Differs from the password that was moved, so the value returned below can only have come
    // from the keyring.
    pek.wpisy["Beta"] = "z pęku";
    TPekKluczy dostawca = Pek();
    EXPECT_EQ(dostawca.HasloSerwera("1").Haslo, "z pliku");
    EXPECT_EQ(dostawca.HasloSerwera("2").Haslo, QString::fromUtf8("z pęku"));
    // Alfa's marker is "0", so its password was served without a keyring call.
    EXPECT_EQ(pek.dziennik, QStringList({"czytaj Beta"}));
    EXPECT_EQ(dostawca.HasloSerwera("3").Haslo, "") << "a free slot: its empty Haslo, as before";
}

TEST_F(PekTest, ProviderErrorsNameTheServerAndSayWhatToDo)
{
    struct Przypadek {
        TStanPeku stan;
        const char* oczekiwany;
    };
    const Przypadek przypadki[] = {
        {TStanPeku::Niedostepny, "Hasło serwera „Beta” jest w pęku kluczy systemu, ale pęk kluczy systemu jest "
                                 "niedostępny (the keyring refused). Uruchom usługę pęku kluczy albo wpisz hasło "
                                 "ponownie w ustawieniach serwera."},
        {TStanPeku::Zablokowany, "Hasło serwera „Beta” jest w zablokowanym pęku kluczy systemu. Odblokuj pęk kluczy; "
                                 "hasło zostanie odczytane w następnym cyklu."},
        {TStanPeku::BrakWpisu, "Pęk kluczy systemu nie zawiera hasła serwera „Beta”. Wpisz hasło ponownie w "
                               "ustawieniach serwera."},
        {TStanPeku::Blad, "Nie udało się odczytać hasła serwera „Beta” z pęku kluczy systemu: pęk kluczy systemu "
                          "zgłosił błąd (the keyring refused). Wpisz hasło ponownie w ustawieniach serwera."},
    };
    WszystkoWPeku();
    for (const Przypadek& p : przypadki) {
        SCOPED_TRACE(static_cast<int>(p.stan));
        // The counts run on from row to row, so the failure is set for the read about to happen:
        // read 1 in the first row, read 2 in the second. Pek() also has to be new for each row, or
        // the failure remembered from the row before would answer instead.
        pek.awaria = TFakePek::Awaria{TFakePek::Czyt, pek.Ile(TFakePek::Czyt) + 1, p.stan};
        const THasloSerwera h = Pek().HasloSerwera("2");
        EXPECT_FALSE(h.ok());
        EXPECT_EQ(h.Haslo, "") << "never a 401 with some other password";
        EXPECT_EQ(h.Blad, QString::fromUtf8(p.oczekiwany));
    }
}

TEST_F(PekTest, ProviderWithoutAnAnswerSaysSoAfterItsBound)
{
    WszystkoWPeku();
    pek.milczy = true;
    QElapsedTimer t;
    t.start();
    const THasloSerwera h = Pek(300).HasloSerwera("2");
    // 50 ms below the limit, to leave room for timer rounding. The check is that the provider
    // really waited and did not give up at once.
    EXPECT_GE(t.elapsed(), 250);
    EXPECT_EQ(h.Blad, QString::fromUtf8("Pęk kluczy systemu nie podał hasła serwera „Beta” w ciągu 1 s. Jeśli prosi o "
                                        "odblokowanie, odblokuj go; następny cykl spróbuje ponownie."));
}

TEST_F(PekTest, AFailingKeyringIsAskedOncePerCycleAnEntryMissingIsNot)
{
    WszystkoWPeku();
    {
        // A locked keyring concerns all entries, so the object keeps the failure and answers for
        // Beta and Gamma without a read. Each still gets an error of its own.
        pek.awaria = TFakePek::Awaria{TFakePek::Czyt, 1, TStanPeku::Zablokowany};
        TPekKluczy cykl = Pek();
        EXPECT_FALSE(cykl.HasloSerwera("1").ok());
        const THasloSerwera beta = cykl.HasloSerwera("2");
        EXPECT_TRUE(beta.Blad.contains(QString::fromUtf8("zablokowanym"))) << beta.Blad.toStdString();
        EXPECT_FALSE(cykl.HasloSerwera("4").ok());
        EXPECT_EQ(pek.Ile(TFakePek::Czyt), 1) << "one wait per cycle, not one per server";
    }
    {
        // The first block made read 1, so read 2 is Alfa's here. A missing entry says nothing
        // about the others: Beta is still asked for in read 3, which makes the expected count 3.
        pek.awaria = TFakePek::Awaria{TFakePek::Czyt, 2, TStanPeku::BrakWpisu};
        TPekKluczy cykl = Pek();  // the next cycle asks again
        EXPECT_FALSE(cykl.HasloSerwera("1").ok());
        EXPECT_EQ(cykl.HasloSerwera("2").Haslo, kSerwery[1].haslo);
        EXPECT_EQ(pek.Ile(TFakePek::Czyt), 3);
    }
}

TEST_F(PekTest, ProviderFallsBackToASpareHasloWhenTheKeyringFails)
{
    WszystkoWPeku();
    // Leaves the marker at "1" with Haslo filled, the state that the row "on: emptying Haslo" of
    // PekRuchy ends in. The keyring is still tried first, and Haslo serves when that read fails.
    cfg.ini().WriteKey("2", "Haslo", Sz(kSerwery[1].haslo));  // a move that stopped before emptying it
    pek.awaria = TFakePek::Awaria{TFakePek::Czyt, 1, TStanPeku::Niedostepny};
    const THasloSerwera h = Pek().HasloSerwera("2");
    EXPECT_TRUE(h.ok()) << h.Blad.toStdString();
    EXPECT_EQ(h.Haslo, kSerwery[1].haslo);
}

TEST_F(PekTest, EditorSaveWithTheOptionOnKeepsThePasswordInTheKeyringAndRenamesItsEntry)
{
    // Turns on the option that ZapiszHaslo consults. It decides where a saved password goes, while
    // the marker of a server says where its password is now.
    cfg.ini().WriteKey("0", "Keyring", "1");
    WszystkoWPeku();
    // Beta renamed to Delta with a new password: the editor has written Nazwa already.
    cfg.ini().WriteKey("2", "Nazwa", "Delta");
    // The third argument is the name before the edit. Entries are found by name and config.ini
    // already holds the new one, so without it the entry "Beta" could not be found and would stay
    // behind.
    const TPrzeniesienie w = Pek().ZapiszHaslo("2", "nowe", "Beta");
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(w.Uwagi.isEmpty()) << w.Uwagi.join("\n").toStdString();
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u) << "the old entry goes";
    EXPECT_EQ(pek.wpisy["Delta"], "nowe");
    EXPECT_TRUE(Znacznik("2"));
    EXPECT_EQ(Haslo("2"), "");
    EXPECT_EQ(pek.dziennik, QStringList({"zapisz Delta", "czytaj Delta", "usun Beta"}))
        << "the new entry is there before the old one goes";

    // A new server in a free slot.
    cfg.ini().WriteKey("3", "Nazwa", "Epsilon");
    // An empty old name stands for a server that had none, so there is no old entry to remove.
    EXPECT_TRUE(Pek().ZapiszHaslo("3", "e", "").ok());
    EXPECT_EQ(pek.wpisy["Epsilon"], "e");
    EXPECT_TRUE(Znacznik("3"));
}

TEST_F(PekTest, EditorSaveFallsBackToHasloWhenTheKeyringFails)
{
    cfg.ini().WriteKey("0", "Keyring", "1");
    WszystkoWPeku();
    pek.awaria = TFakePek::Awaria{TFakePek::Zap, 1, TStanPeku::Zablokowany};
    const TPrzeniesienie w = Pek().ZapiszHaslo("2", "nowe", "Beta");
    EXPECT_TRUE(w.ok()) << "the password is saved, only not where the option wanted it";
    EXPECT_EQ(De(Haslo("2")), "nowe");
    EXPECT_FALSE(Znacznik("2"));
    // ASSERT, because the lines below index the list and must not run if it is shorter.
    ASSERT_EQ(w.Uwagi.size(), 2);
    EXPECT_EQ(w.Uwagi[0], QString::fromUtf8("Hasło serwera „Beta” zapisano w pliku konfiguracji, bo nie udało się go "
                                            "zapisać w pęku kluczy systemu: pęk kluczy systemu jest zablokowany (the "
                                            "keyring refused)"));
    EXPECT_TRUE(w.Uwagi[1].startsWith(QString::fromUtf8("Nie udało się usunąć starej kopii hasła serwera „Beta”")));
    EXPECT_EQ(pek.Ile(TFakePek::Usu), 0) << "a locked keyring is not asked again";
    // The entry still holds the old password, but the save has removed the marker, so the provider
    // takes the new one from Haslo.
    EXPECT_EQ(Pek().HasloSerwera("2").Haslo, "nowe") << "the stale entry is never read";
}

TEST_F(PekTest, EditorSaveWithTheOptionOffTakesThePasswordOutOfTheKeyring)
{
    WszystkoWPeku();
    const TPrzeniesienie w = Pek().ZapiszHaslo("2", "nowe", "Beta");
    EXPECT_TRUE(w.ok());
    EXPECT_TRUE(w.Uwagi.isEmpty());
    EXPECT_EQ(De(Haslo("2")), "nowe");
    EXPECT_FALSE(Znacznik("2"));
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u);
    // The entry is removed without being read: the new password comes from the editor, so the
    // stored one is not needed.
    EXPECT_EQ(pek.dziennik, QStringList({"usun Beta"})) << "the option off never writes the keyring";
}

TEST_F(PekTest, EditorSaveThatCannotWriteConfigRaisesAndLeavesNoUnusedEntry)
{
    cfg.ini().WriteKey("0", "Keyring", "1");
    // The keyring is written and read back before this first config.ini write. When it raises, the
    // new entry must be removed again before the error reaches the caller, as the empty keyring
    // below shows.
    cfg.awariaZapisu = 1;  // the marker
    EXPECT_THROW(Pek().ZapiszHaslo("2", "nowe", "Beta"), TError);
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u);
    EXPECT_EQ(De(Haslo("2")), kSerwery[1].haslo) << "config.ini as it was";
    EXPECT_FALSE(Znacznik("2"));
}

TEST_F(PekTest, DeletingAServerDeletesItsEntryOnlyOnceTheSectionIsGone)
{
    WszystkoWPeku();
    // WszystkoWPeku has set the count to zero, so write 1 is the removal of the section.
    cfg.awariaZapisu = 1;
    EXPECT_THROW(Pek().UsunSerwer("2"), TError);
    EXPECT_EQ(pek.wpisy.count("Beta"), 1u) << "the server stays, so does its password";
    EXPECT_TRUE(pek.dziennik.isEmpty());

    cfg.awariaZapisu = 0;
    EXPECT_TRUE(Pek().UsunSerwer("2").ok());
    EXPECT_EQ(cfg.ini().ReadSrvKey("2", "Nazwa"), "");
    EXPECT_EQ(pek.wpisy.count("Beta"), 0u);

    // One removal has been made so far, Beta's, so this arms the second, Gamma's. The section is
    // gone by then and cannot be brought back, so the failure is returned in Blad instead of being
    // raised.
    pek.awaria = TFakePek::Awaria{TFakePek::Usu, pek.Ile(TFakePek::Usu) + 1, TStanPeku::Niedostepny};
    const TPrzeniesienie w = Pek().UsunSerwer("4");
    EXPECT_EQ(w.Blad, QString::fromUtf8("Serwer „Gamma” usunięto, ale jego hasła nie udało się usunąć z pęku kluczy "
                                        "systemu: pęk kluczy systemu jest niedostępny (the keyring refused)"));
    EXPECT_EQ(cfg.ini().ReadSrvKey("4", "Nazwa"), "");

    pek.dziennik.clear();
    cfg.ini().WriteKey("3", "Nazwa", "Plik");
    EXPECT_TRUE(Pek().UsunSerwer("3").ok());
    EXPECT_TRUE(pek.dziennik.isEmpty()) << "a server without the marker has no entry";
}

TEST(PekWait, AnswersAtOnceLaterOrNotAtAll)
{
    TFakePek pek;
    pek.wpisy["a"] = "1";
    // The answer arrives before the wait begins. A wait that started its loop without looking for
    // an answer first would run until the limit.
    pek.odRazu = true;
    EXPECT_EQ(CzytajZPeku(pek, "a").Haslo, "1");
    pek.odRazu = false;
    pek.opoznienieMs = 50;
    EXPECT_EQ(CzytajZPeku(pek, "a").Haslo, "1");

    // Events keep flowing during the wait.
    int tykniecia = 0;
    QTimer zegar;
    QObject::connect(&zegar, &QTimer::timeout, [&] { ++tykniecia; });
    // About 40 ticks fit into the 400 ms wait. Requiring just 5 keeps the check steady on a slow
    // machine and still fails if the wait blocks the event loop.
    zegar.start(10);
    pek.opoznienieMs = 400;
    EXPECT_TRUE(ZapiszWPeku(pek, "b", "2").ok());
    EXPECT_GE(tykniecia, 5);

    // An answer after the bound is dropped.
    pek.opoznienieMs = 600;
    // The answer is due after 600 ms and the limit is 100 ms, so the wait ends as Przekroczony.
    // The text again rounds the limit up to 1 s.
    const TOdpowiedzPeku odp = UsunZPeku(pek, "b", 100);
    EXPECT_EQ(odp.Stan, TStanPeku::Przekroczony);
    EXPECT_EQ(odp.Powod, QString::fromUtf8("brak odpowiedzi w ciągu 1 s"));
    const QDeadlineTimer koniec(10000);
    while (pek.wpisy.count("b") && !koniec.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(pek.wpisy.count("b"), 0u) << "the late job did its work; its answer went nowhere";
}

TEST(PekWait, QuittingDuringTheWaitEndsIt)
{
    // Declared first so that it is destroyed last, after pek.
    PoWyjsciu przywroc;
    TFakePek pek;
    pek.milczy = true;
    QTimer::singleShot(100, [] { QCoreApplication::exit(0); });
    // The limit is far beyond the 100 ms at which exit() is called, so Przerwany can only come
    // from quitting and not from the limit.
    const TOdpowiedzPeku odp = CzytajZPeku(pek, "a", 20000);
    EXPECT_EQ(odp.Stan, TStanPeku::Przerwany);
}

// The real store on a machine without a session bus (the tests run with it disabled).
TEST(PekQtKeychain, WithoutASessionBusEveryJobSaysTheKeyringIsUnavailable)
{
    // ASSERT, not EXPECT: with a working session bus the jobs below would write and delete an
    // entry "Alfa" in the real keyring of whoever runs the tests. The variable must be set before
    // the program starts.
    ASSERT_EQ(qgetenv("DBUS_SESSION_BUS_ADDRESS"), "disabled:");
    TMagazynQtKeychain pek;
    const TOdpowiedzPeku c = CzytajZPeku(pek, "Alfa", 20000);
    EXPECT_EQ(c.Stan, TStanPeku::Niedostepny) << c.Powod.toStdString();
    EXPECT_FALSE(c.Powod.isEmpty());
    EXPECT_EQ(ZapiszWPeku(pek, "Alfa", "tajne", 20000).Stan, TStanPeku::Niedostepny);
    EXPECT_EQ(UsunZPeku(pek, "Alfa", 20000).Stan, TStanPeku::Niedostepny);
}
