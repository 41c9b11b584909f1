/*
 * Moves server passwords between config.ini and the desktop keyring, and fetches them for use.
 * TPekKluczy decides section by section, guided by the marker, and sends its jobs to a
 * TMagazynHasel through the CzekajNaPek helpers, which turn a callback into one answer or a
 * timeout. TMagazynQtKeychain runs those jobs with QtKeychain and asks the Secret Service over
 * D-Bus where a job's own result is ambiguous. The two moves fill and check the destination before
 * they give up the source, so the order of their writes matters. A failure of the keyring itself
 * is kept in awaria_ and answers the later requests of the same TPekKluczy.
 */
#include "PekKluczy.h"

#include "Error.h"
#include "INI.h"
#include "Serwery.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <algorithm>

#include <dlfcn.h>

namespace {

const QString kHaslo = QStringLiteral("Haslo");
const QString kNazwa = QStringLiteral("Nazwa");
QString Znacznik() { return QString::fromLatin1(kKluczHasloKeyring); }

// The Secret Service and the attributes QtKeychain's libsecret back end gives every entry.
const QString kSekrety = QStringLiteral("org.freedesktop.secrets");
const QString kSciezkaSekretow = QStringLiteral("/org/freedesktop/secrets");
const QString kInterfejsSekretow = QStringLiteral("org.freedesktop.Secret.Service");
// Bounds the SearchItems question alone. It runs apart from the caller's limitMs, so a wait with
// less than 10 s left can end before the probe does.
constexpr int kLimitProbyMs = 10000;

QString Cytat(const QString& nazwa)
{
    return QStringLiteral("„") + nazwa + QStringLiteral("”");
}

// Rounds up, so a positive bound is never shown as 0 s: 30000 gives 30, 1500 gives (1500 + 999) /
// 1000 = 2, and 1 gives 1. Negative values count as 0.
QString Sekundy(int ms)
{
    return QString::number((std::max(ms, 0) + 999) / 1000);
}

// The texts of the moves; %1 the server's name, %2 why.
const QString kNieWlaczono = QStringLiteral("Nie udało się przenieść hasła serwera %1 do pęku kluczy systemu: %2");
const QString kNieWylaczono =
    QStringLiteral("Nie udało się przenieść hasła serwera %1 z pęku kluczy systemu do pliku konfiguracji: %2");
const QString kKopiaZostala = QStringLiteral(
    "Hasło serwera %1 przeniesiono do pliku konfiguracji, ale jego kopii nie udało się usunąć z pęku kluczy "
    "systemu: %2");
const QString kZapisZastepczy = QStringLiteral(
    "Hasło serwera %1 zapisano w pliku konfiguracji, bo nie udało się go zapisać w pęku kluczy systemu: %2");
const QString kStaraKopia = QStringLiteral("Nie udało się usunąć starej kopii hasła serwera %1 z pęku kluczy systemu: %2");
const QString kNieUsunieto =
    QStringLiteral("Serwer %1 usunięto, ale jego hasła nie udało się usunąć z pęku kluczy systemu: %2");

}  // namespace

// ---------------------------------------------------------------------------------------------
// Waiting

TOdpowiedzPeku CzekajNaPek(const std::function<void(TGotowe)>& start, int limitMs)
{
    // Shared between this call and the job's callback, which may outlive it: an answer after the
    // bound still finds live memory, sees koniec and returns.
    struct TStan {
        bool koniec = false;
        TOdpowiedzPeku odp;
        QEventLoop* petla = nullptr;
    };
    auto stan = std::make_shared<TStan>();
    start([stan](const TOdpowiedzPeku& odp) {
        if (stan->koniec)
            return;
        stan->koniec = true;
        stan->odp = odp;
        if (stan->petla)
            stan->petla->quit();
    });
    // An answer given inside start() has already set koniec. Entering the loop then would sit out
    // the whole bound, because nothing would be left to call quit().
    if (!stan->koniec) {
        QEventLoop petla;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &petla, &QEventLoop::quit);
        // A negative bound counts as 0, which ends the wait as soon as the loop handles the timer.
        limit.start(std::max(limitMs, 0));
        stan->petla = &petla;
        petla.exec();
        // The loop is destroyed at the end of this block while the callback may live on, so the
        // shared pointer to it goes first.
        stan->petla = nullptr;
        if (!stan->koniec) {
            stan->koniec = true;  // an answer after this is dropped
            // A single-shot timer is inactive once it has fired. If it is still active here, the
            // bound did not end the loop and something else did, such as the application quitting.
            if (limit.isActive()) {
                stan->odp = {TStanPeku::Przerwany, {}, QStringLiteral("oczekiwanie przerwano, bo program kończy pracę")};
            } else {
                stan->odp = {TStanPeku::Przekroczony, {},
                             QStringLiteral("brak odpowiedzi w ciągu %1 s").arg(Sekundy(limitMs))};
            }
        }
    }
    return stan->odp;
}

void CzekajNaPek(const std::function<void(TGotowe)>& start, int limitMs, TGotowe gotowe)
{
    struct TStan {
        bool koniec = false;
        TGotowe gotowe;
        // Guarded because the application owns the timer and may delete it before a late answer
        // arrives; skoncz then finds null and leaves it alone.
        QPointer<QTimer> limit;
    };
    auto stan = std::make_shared<TStan>();
    stan->gotowe = std::move(gotowe);
    // The application owns the timer, so a wait still open when the program ends goes with it
    // (the timer's connection holds the wait's state).
    stan->limit = new QTimer(QCoreApplication::instance());
    stan->limit->setSingleShot(true);
    // The first of the answer and the bound counts; the other is dropped.
    auto skoncz = [stan](const TOdpowiedzPeku& odp) {
        if (stan->koniec)
            return;
        stan->koniec = true;
        if (stan->limit) {
            stan->limit->stop();
            // Deleted later and not at once, since skoncz may be running inside this timer's own
            // timeout signal.
            stan->limit->deleteLater();
        }
        // Moved out of the shared state first, so what the caller captured is released when this
        // handler returns, even if the job keeps its copy of the callback longer.
        TGotowe g = std::move(stan->gotowe);
        g(odp);
    };
    QObject::connect(stan->limit, &QTimer::timeout, stan->limit, [skoncz, limitMs]() {
        skoncz({TStanPeku::Przekroczony, {}, QStringLiteral("brak odpowiedzi w ciągu %1 s").arg(Sekundy(limitMs))});
    });
    // The timer starts before the job: an answer given inside start() then finds it running and
    // stops it. In the other order the timer would be started again after the wait was over.
    stan->limit->start(std::max(limitMs, 0));
    start(skoncz);
}

TOdpowiedzPeku CzytajZPeku(TMagazynHasel& magazyn, const QString& nazwa, int limitMs)
{
    // The captured references are used only while start runs, which is inside this call. For the
    // later part Zadanie copies the name and the password into its own handler.
    return CzekajNaPek([&](TGotowe gotowe) { magazyn.Czytaj(nazwa, std::move(gotowe)); }, limitMs);
}

TOdpowiedzPeku ZapiszWPeku(TMagazynHasel& magazyn, const QString& nazwa, const QString& haslo, int limitMs)
{
    return CzekajNaPek([&](TGotowe gotowe) { magazyn.Zapisz(nazwa, haslo, std::move(gotowe)); }, limitMs);
}

TOdpowiedzPeku UsunZPeku(TMagazynHasel& magazyn, const QString& nazwa, int limitMs)
{
    return CzekajNaPek([&](TGotowe gotowe) { magazyn.Usun(nazwa, std::move(gotowe)); }, limitMs);
}

// ---------------------------------------------------------------------------------------------
// QtKeychain

struct TMagazynQtKeychain::TProba {
    bool odpowiedz = false;   // the service answered
    bool brakUslugi = false;  // no session bus, or no Secret Service on it
    // Matching entries in unlocked and in locked collections. They mean something only when
    // odpowiedz is set: a failed question leaves both at 0, which does not prove that the entry is
    // gone.
    qsizetype odblokowane = 0;
    qsizetype zablokowane = 0;
};

TMagazynQtKeychain::TMagazynQtKeychain(QString usluga)
    : usluga_(std::move(usluga)), kontekst_(std::make_unique<QObject>())
{
    // Registered once per process, at the first construction. Without it Qt could not marshal the
    // attribute map that Zbadaj sends as a D-Bus argument.
    static const bool zarejestrowane = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        return true;
    }();
    (void)zarejestrowane;
}

// Destroying kontekst_ disconnects the handlers bound to it, which capture this. Jobs still
// running finish and delete themselves with nobody listening.
TMagazynQtKeychain::~TMagazynQtKeychain() = default;

void TMagazynQtKeychain::Czytaj(const QString& nazwa, TGotowe gotowe)
{
    Zadanie(TRodzaj::Czytaj, nazwa, {}, std::move(gotowe), false);
}

void TMagazynQtKeychain::Zapisz(const QString& nazwa, const QString& haslo, TGotowe gotowe)
{
    Zadanie(TRodzaj::Zapisz, nazwa, haslo, std::move(gotowe), false);
}

void TMagazynQtKeychain::Usun(const QString& nazwa, TGotowe gotowe)
{
    Zadanie(TRodzaj::Usun, nazwa, {}, std::move(gotowe), false);
}

// libsecret keeps one connection to the Secret Service, with its session, for the life of the
// process: once the service has restarted, every call fails ("The session does not exist") until
// that connection is dropped. QtKeychain loaded the library; nothing is loaded here.
static void OdnowPolaczenieLibsecret()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, and null
    // otherwise. The handle still counts as a reference, which the dlclose below gives back.
    void* biblioteka = dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!biblioteka)
        return;
    // Looked up at run time, so the program needs no link to libsecret; without the symbol the
    // connection simply stays as it is.
    if (void* f = dlsym(biblioteka, "secret_service_disconnect"))
        reinterpret_cast<void (*)()>(f)();
    dlclose(biblioteka);
}

// Jobs have no parent and delete themselves once finished: deleting a job whose libsecret call is
// still running would leave that call a dangling pointer.
void TMagazynQtKeychain::Zadanie(TRodzaj rodzaj, const QString& nazwa, const QString& haslo, TGotowe gotowe,
                                 bool ponowione)
{
    QKeychain::Job* job = nullptr;
    switch (rodzaj) {
    case TRodzaj::Czytaj:
        job = new QKeychain::ReadPasswordJob(usluga_);
        break;
    case TRodzaj::Zapisz: {
        auto* zapis = new QKeychain::WritePasswordJob(usluga_);
        zapis->setTextData(haslo);
        job = zapis;
        break;
    }
    case TRodzaj::Usun:
        job = new QKeychain::DeletePasswordJob(usluga_);
        break;
    }
    job->setAutoDelete(true);
    job->setKey(nazwa);
    // kontekst_ is the receiver, so this handler cannot run once the store is gone. Name, password
    // and callback are captured by value because the job ends after Zadanie has returned.
    QObject::connect(job, &QKeychain::Job::finished, kontekst_.get(),
                     [this, rodzaj, nazwa, haslo, gotowe, ponowione](QKeychain::Job* j) {
        const int blad = j->error();
        if (blad == QKeychain::NoError) {
            // The cast relies on rodzaj being the value that chose the job's class in the switch
            // above. A removal's success is not passed on yet: Sprawdz asks the service first.
            if (rodzaj == TRodzaj::Czytaj)
                gotowe({TStanPeku::Ok, static_cast<QKeychain::ReadPasswordJob*>(j)->textData(), {}});
            else if (rodzaj == TRodzaj::Usun)
                Sprawdz(nazwa, gotowe);
            else
                gotowe({});
            return;
        }
        // ponowione limits this to one repeat: the first OtherError leads to a second job with
        // ponowione true, and an OtherError there falls through to Porazka. Other errors go to
        // Porazka straight away.
        if (blad == QKeychain::OtherError && !ponowione) {
            // Once more on a fresh connection, when the service is there to answer it.
            OdnowPolaczenieLibsecret();
            // Copied now, because the job deletes itself after this signal and the probe may
            // answer later.
            const QString tekst = j->errorString();
            // Only a missing service ends the attempt here. A probe that fails in another way,
            // such as a timeout, leaves brakUslugi false and the job is still repeated.
            Zbadaj(nazwa, [this, rodzaj, nazwa, haslo, gotowe, tekst](const TProba& p) {
                if (p.brakUslugi)
                    gotowe({TStanPeku::Niedostepny, {}, tekst});
                else
                    Zadanie(rodzaj, nazwa, haslo, gotowe, true);
            });
            return;
        }
        Porazka(nazwa, blad, j->errorString(), gotowe);
    });
    job->start();
}

// A locked keyring answers a removal with success and keeps the entry.
void TMagazynQtKeychain::Sprawdz(const QString& nazwa, TGotowe gotowe)
{
    // Locked matches are tested before unlocked ones. With no match of either kind, or no answer
    // from the probe, the job's own report of success stands.
    Zbadaj(nazwa, [gotowe](const TProba& p) {
        if (p.odpowiedz && p.zablokowane > 0)
            gotowe({TStanPeku::Zablokowany, {}, QStringLiteral("wpis został w zablokowanym pęku kluczy")});
        else if (p.odpowiedz && p.odblokowane > 0)
            gotowe({TStanPeku::Blad, {}, QStringLiteral("wpis nadal jest w pęku kluczy")});
        else
            gotowe({});
    });
}

// Turns a job's final error code into a TStanPeku. Two of the branches ask the service first, so
// gotowe may be called after this has returned.
void TMagazynQtKeychain::Porazka(const QString& nazwa, int blad, const QString& tekst, TGotowe gotowe)
{
    switch (blad) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        gotowe({TStanPeku::Zablokowany, {}, tekst});
        return;
    case QKeychain::NoBackendAvailable:
        gotowe({TStanPeku::Niedostepny, {}, tekst});
        return;
    case QKeychain::EntryNotFound:
        // A locked keyring hides its entries from a read (its unlock prompt failed or was refused).
        Zbadaj(nazwa, [gotowe, tekst](const TProba& p) {
            // One locked match is enough for Zablokowany; no locked match, or no answer, leaves
            // BrakWpisu. The difference reaches beyond this entry: AwariaPeku remembers
            // Zablokowany for the later servers, but not BrakWpisu.
            if (p.odpowiedz && p.zablokowane > 0)
                gotowe({TStanPeku::Zablokowany, {}, tekst});
            else
                gotowe({TStanPeku::BrakWpisu, {}, tekst});
        });
        return;
    default:
        Zbadaj(nazwa, [gotowe, tekst](const TProba& p) {
            gotowe({p.brakUslugi ? TStanPeku::Niedostepny : TStanPeku::Blad, {}, tekst});
        });
        return;
    }
}

// Counts the entries of that name and hands the result to dalej. Without a session bus dalej runs
// before this returns, otherwise from the event loop, so callers must be ready for both.
void TMagazynQtKeychain::Zbadaj(const QString& nazwa, std::function<void(const TProba&)> dalej)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        TProba p;
        p.brakUslugi = true;
        dalej(p);
        return;
    }
    QDBusMessage pytanie =
        QDBusMessage::createMethodCall(kSekrety, kSciezkaSekretow, kInterfejsSekretow, QStringLiteral("SearchItems"));
    // Both attributes must match, so an entry with the same name under another service is not
    // counted.
    const QMap<QString, QString> atrybuty{{QStringLiteral("user"), nazwa}, {QStringLiteral("server"), usluga_}};
    pytanie << QVariant::fromValue(atrybuty);
    // A child of kontekst_, so a question still open goes with the store and dalej is not called.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(pytanie, kLimitProbyMs), kontekst_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, kontekst_.get(), [watcher, dalej] {
        // Deferred deletion: the watcher is emitting this very signal, and the next line still
        // reads its reply.
        watcher->deleteLater();
        const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> odp = *watcher;
        TProba p;
        if (odp.isError()) {
            const QDBusError::ErrorType typ = odp.error().type();
            // Only these errors say that the service is not there. Any other, a timeout included,
            // leaves both flags false, which callers must take as "not known".
            p.brakUslugi = typ == QDBusError::ServiceUnknown || typ == QDBusError::UnknownObject ||
                           typ == QDBusError::NoServer || typ == QDBusError::Disconnected;
        } else {
            p.odpowiedz = true;
            // SearchItems returns two lists, the unlocked items first and the locked ones second.
            p.odblokowane = odp.argumentAt<0>().size();
            p.zablokowane = odp.argumentAt<1>().size();
        }
        dalej(p);
    });
}

// ---------------------------------------------------------------------------------------------
// config.ini

QString TIniHasel::ReadKey(const QString& section, const QString& key, const QString& def) const
{
    return ini_.ReadKey(section, key, def);
}

void TIniHasel::WriteKey(const QString& section, const QString& key, const QString& value) const
{
    ini_.WriteKey(section, key, value);
}

void TIniHasel::DeleteKey(const QString& section, const QString& key) const
{
    ini_.DeleteKey(section, key);
}

void TIniHasel::DeleteSrv(const QString& section) const
{
    ini_.DeleteSrv(section);
}

QString TIniHasel::Path() const
{
    return ini_.path();
}

bool KeyringWlaczony(const TKonfiguracjaHasel& cfg)
{
    // A missing option reads as "0", and any value other than "1", such as "true", also counts as
    // off.
    return cfg.ReadKey(QStringLiteral("0"), QString::fromLatin1(kKluczKeyring), QStringLiteral("0")) ==
           QLatin1String("1");
}

bool HasloWPeku(const TKonfiguracjaHasel& cfg, const QString& sekcja)
{
    return cfg.ReadKey(sekcja, Znacznik(), QString()) == QLatin1String("1");
}

// ---------------------------------------------------------------------------------------------
// The moves

TPekKluczy::TPekKluczy(const TKonfiguracjaHasel& cfg, TMagazynHasel& magazyn, TSzyfr szyfruj, TSzyfr deszyfruj,
                       int limitMs)
    : cfg_(cfg), magazyn_(magazyn), szyfruj_(std::move(szyfruj)), deszyfruj_(std::move(deszyfruj)), limitMs_(limitMs)
{
}

// This trimmed form is both the entry's key and what names are compared by. Code that reads Nazwa
// another way must apply the same TrimCtl, as WpisPotrzebny and ZapiszHaslo do, or it will miss
// matches.
QString TPekKluczy::NazwaSerwera(const QString& sekcja) const
{
    return TrimCtl(cfg_.ReadKey(sekcja, kNazwa, QString()));
}

// Another slot with the same name: one entry per name cannot hold two passwords.
QString TPekKluczy::PowtorzonaNazwa(int slot, const QString& nazwa) const
{
    // The marker plays no part here: if slots 2 and 4 are both called "Biuro", asking for either
    // gives the reason, even when neither password is in the keyring yet. The comparison is
    // case-sensitive, so "biuro" is a different name.
    for (int i = 1; i <= MaxSerwerow; ++i) {
        if (i != slot && NazwaSerwera(QString::number(i)) == nazwa)
            return QStringLiteral("tę samą nazwę ma inny serwer, a pęk kluczy przechowuje jedno hasło na nazwę");
    }
    return {};
}

// Another slot whose password is the entry of that name.
static bool WpisPotrzebny(const TKonfiguracjaHasel& cfg, const QString& nazwa, int slot)
{
    // Unlike PowtorzonaNazwa this counts only marked servers, since the others read their own
    // Haslo. The slot being handled is left out, or its own marker would keep its entry alive.
    for (int i = 1; i <= MaxSerwerow; ++i) {
        const QString s = QString::number(i);
        if (i != slot && TrimCtl(cfg.ReadKey(s, kNazwa, QString())) == nazwa && HasloWPeku(cfg, s))
            return true;
    }
    return false;
}

// The keyring's own failures end every further question to it for this object.
void TPekKluczy::AwariaPeku(const TOdpowiedzPeku& odp)
{
    // BrakWpisu and Blad are not remembered: they concern one entry, and the next server's may
    // still work.
    switch (odp.Stan) {
    case TStanPeku::Niedostepny:
    case TStanPeku::Zablokowany:
    case TStanPeku::Przekroczony:
    case TStanPeku::Przerwany:
        awaria_ = odp;
        // The kept answer is later given for other servers, so it must carry no password.
        awaria_.Haslo.clear();
        break;
    default:
        break;
    }
}

TOdpowiedzPeku TPekKluczy::Czytaj(const QString& nazwa)
{
    // awaria_ starts as Ok; anything else is returned from then on, whatever the name. With the
    // default bound, five marked servers and a silent keyring cost one wait of 30 s and not 150 s.
    if (!awaria_.ok())
        return awaria_;
    const TOdpowiedzPeku odp = CzytajZPeku(magazyn_, nazwa, limitMs_);
    AwariaPeku(odp);
    return odp;
}

TOdpowiedzPeku TPekKluczy::Zapisz(const QString& nazwa, const QString& haslo)
{
    if (!awaria_.ok())
        return awaria_;
    const TOdpowiedzPeku odp = ZapiszWPeku(magazyn_, nazwa, haslo, limitMs_);
    AwariaPeku(odp);
    return odp;
}

TOdpowiedzPeku TPekKluczy::Usun(const QString& nazwa)
{
    if (!awaria_.ok())
        return awaria_;
    const TOdpowiedzPeku odp = UsunZPeku(magazyn_, nazwa, limitMs_);
    AwariaPeku(odp);
    return odp;
}

QString PowodPeku(const TOdpowiedzPeku& odp, int limitMs)
{
    // Adds the brackets only when there is something to put in them.
    const auto nawias = [&odp](const QString& tekst) {
        return odp.Powod.isEmpty() ? tekst : tekst + QStringLiteral(" (") + odp.Powod + QStringLiteral(")");
    };
    switch (odp.Stan) {
    case TStanPeku::Ok:
        return {};
    case TStanPeku::BrakWpisu:
        return QStringLiteral("pęk kluczy systemu nie ma tego hasła");
    case TStanPeku::Zablokowany:
        return nawias(QStringLiteral("pęk kluczy systemu jest zablokowany"));
    case TStanPeku::Niedostepny:
        return nawias(QStringLiteral("pęk kluczy systemu jest niedostępny"));
    case TStanPeku::Przekroczony:
        return QStringLiteral("pęk kluczy systemu nie odpowiedział w ciągu %1 s").arg(Sekundy(limitMs));
    case TStanPeku::Przerwany:
        return QStringLiteral("program kończy pracę");
    case TStanPeku::Blad:
        break;
    }
    // The keyring's own words (often English, from D-Bus or the keyring library) only in brackets.
    return nawias(QStringLiteral("pęk kluczy systemu zgłosił błąd"));
}

QString TPekKluczy::Powod(const TOdpowiedzPeku& odp) const
{
    return PowodPeku(odp, limitMs_);
}

// DeleteKey passes over a key it cannot remove: the marker is checked afterwards. Empty when gone.
QString TPekKluczy::UsunZnacznik(const QString& sekcja) const
{
    // A removal can fail by an exception or without a word, and both come back as text. The
    // callers differ in what they do with it: WylaczPek stops its move, ZapiszHaslo raises it as
    // TError.
    try {
        cfg_.DeleteKey(sekcja, Znacznik());
        if (!HasloWPeku(cfg_, sekcja))
            return {};
    } catch (const TError& e) {
        return e.message();
    }
    return QStringLiteral("Unable to write to %1").arg(cfg_.Path());
}

TPrzeniesienie TPekKluczy::WlaczPek()
{
    TPrzeniesienie wynik;
    for (int slot = 1; slot <= MaxSerwerow; ++slot) {
        const QString s = QString::number(slot);
        const QString nazwa = NazwaSerwera(s);
        const QString zaszyfrowane = cfg_.ReadKey(s, kHaslo, QString());
        // Without a name there is no key for an entry, and without Haslo there is nothing to move.
        // A fully moved server has an empty Haslo, which is how a second run passes over it.
        if (nazwa.isEmpty() || zaszyfrowane.isEmpty())
            continue;
        // Ends the whole move, not just this slot, and keeps the names already done: if slots 1
        // and 2 moved and 3 fails, Przeniesione has two names and Sekcja is "3".
        const auto stop = [&](const QString& powod) {
            wynik.Sekcja = s;
            wynik.Blad = kNieWlaczono.arg(Cytat(nazwa), powod);
            return wynik;
        };
        if (HasloWPeku(cfg_, s)) {
            // Moved, but the old copy stayed behind: it goes once the keyring shows the same password.
            QString jawne;
            try {
                jawne = deszyfruj_(zaszyfrowane);
            } catch (const TError& e) {
                return stop(e.message());
            }
            const TOdpowiedzPeku c = Czytaj(nazwa);
            if (!c.ok())
                return stop(Powod(c));
            // Nothing here tells which of two different passwords is current, so neither is
            // dropped.
            if (c.Haslo != jawne)
                return stop(QStringLiteral("hasło w pęku kluczy systemu różni się od hasła w pliku konfiguracji"));
            try {
                cfg_.WriteKey(s, kHaslo, QString());
            } catch (const TError& e) {
                return stop(e.message());
            }
            wynik.Przeniesione << nazwa;
            continue;
        }
        // Until config.ini says otherwise the entry is only a copy: a failure removes it again.
        const auto sprzataj = [&] { Usun(nazwa); };

        // Must come before the write: under a shared name it would replace the entry that may hold
        // the other server's password.
        if (const QString p = PowtorzonaNazwa(slot, nazwa); !p.isEmpty())
            return stop(p);
        QString jawne;
        try {
            jawne = deszyfruj_(zaszyfrowane);
        } catch (const TError& e) {
            return stop(e.message());
        }
        if (const TOdpowiedzPeku z = Zapisz(nazwa, jawne); !z.ok())
            return stop(Powod(z));
        // The password is read back because config.ini gives up its own copy further down, and
        // only what the keyring really returns can stand in for it.
        const TOdpowiedzPeku c = Czytaj(nazwa);
        if (!c.ok()) {
            sprzataj();
            return stop(Powod(c));
        }
        if (c.Haslo != jawne) {
            sprzataj();
            return stop(QStringLiteral("hasło odczytane z pęku kluczy systemu różni się od zapisanego"));
        }
        // The marker first: with it, an empty or a stale Haslo is never read.
        try {
            cfg_.WriteKey(s, Znacznik(), QStringLiteral("1"));
        } catch (const TError& e) {
            sprzataj();
            return stop(e.message());
        }
        try {
            cfg_.WriteKey(s, kHaslo, QString());
        } catch (const TError& e) {
            return stop(e.message());  // marked: the keyring is read, the old Haslo stays as a spare
        }
        wynik.Przeniesione << nazwa;
    }
    return wynik;
}

TPrzeniesienie TPekKluczy::WylaczPek()
{
    TPrzeniesienie wynik;
    for (int slot = 1; slot <= MaxSerwerow; ++slot) {
        const QString s = QString::number(slot);
        const QString nazwa = NazwaSerwera(s);
        // The marker alone selects the servers. The option is not read, so it makes no difference
        // whether the caller changes it before or after this call.
        if (nazwa.isEmpty() || !HasloWPeku(cfg_, s))
            continue;
        const auto stop = [&](const QString& powod) {
            wynik.Sekcja = s;
            wynik.Blad = kNieWylaczono.arg(Cytat(nazwa), powod);
            return wynik;
        };

        const TOdpowiedzPeku c = Czytaj(nazwa);
        if (!c.ok())
            return stop(Powod(c));
        QString zaszyfrowane;
        try {
            zaszyfrowane = szyfruj_(c.Haslo);
            cfg_.WriteKey(s, kHaslo, zaszyfrowane);
        } catch (const TError& e) {
            return stop(e.message());
        }
        // The scrambled texts are compared, with no unscrambling. The marker still stands, so a
        // stop here leaves the server reading its password from the keyring.
        if (cfg_.ReadKey(s, kHaslo, QString()) != zaszyfrowane)
            return stop(QStringLiteral("hasło odczytane z pliku konfiguracji różni się od zapisanego"));
        if (const QString p = UsunZnacznik(s); !p.isEmpty())
            return stop(p);
        // Noted before the entry is removed, because config.ini is already in force. A failed
        // removal therefore gives a result with this name in Przeniesione and a Blad as well.
        wynik.Przeniesione << nazwa;
        // Another marked server of the same name still reads this entry. If slots 2 and 4 share
        // it, slot 2 leaves it alone; at slot 4 the marker of slot 2 is gone, so the entry is
        // removed.
        if (WpisPotrzebny(cfg_, nazwa, slot))
            continue;
        if (const TOdpowiedzPeku u = Usun(nazwa); !u.ok()) {
            wynik.Sekcja = s;
            wynik.Blad = kKopiaZostala.arg(Cytat(nazwa), Powod(u));
            return wynik;
        }
    }
    return wynik;
}

TPrzeniesienie TPekKluczy::ZapiszHaslo(const QString& sekcja, const QString& haslo, const QString& staraNazwa)
{
    TPrzeniesienie wynik;
    const int slot = sekcja.toInt();
    const QString nazwa = NazwaSerwera(sekcja);
    const QString stara = TrimCtl(staraNazwa);
    // Taken before any write, as the code below sets or removes this marker.
    const bool bylWPeku = HasloWPeku(cfg_, sekcja);
    QStringList doUsuniecia;  // entries this server no longer uses
    // The old entry stands under the name from before the edit; with no old name given, the
    // current one is assumed.
    if (bylWPeku)
        doUsuniecia << (stara.isEmpty() ? nazwa : stara);

    bool wPeku = false;
    if (KeyringWlaczony(cfg_) && !nazwa.isEmpty()) {
        // A shared name is handled like a keyring failure: the password goes to config.ini and the
        // reason into Uwagi.
        QString powod = PowtorzonaNazwa(slot, nazwa);
        if (powod.isEmpty()) {
            if (const TOdpowiedzPeku z = Zapisz(nazwa, haslo); !z.ok()) {
                powod = Powod(z);
            } else {
                const TOdpowiedzPeku c = Czytaj(nazwa);
                if (!c.ok())
                    powod = Powod(c);
                else if (c.Haslo != haslo)
                    powod = QStringLiteral("hasło odczytane z pęku kluczy systemu różni się od zapisanego");
                else
                    wPeku = true;
                // The write succeeded but could not be confirmed, so an entry may stand under the
                // new name; it joins the list for removal.
                if (!wPeku)
                    doUsuniecia << nazwa;
            }
        }
        if (!wPeku)
            wynik.Uwagi << kZapisZastepczy.arg(Cytat(nazwa), powod);
    }

    if (wPeku) {
        try {
            cfg_.WriteKey(sekcja, Znacznik(), QStringLiteral("1"));
            cfg_.WriteKey(sekcja, kHaslo, QString());
        } catch (const TError&) {
            // If the marker was written and only the emptying of Haslo failed, the section already
            // depends on the new entry, which must stay. It is also kept while another marked
            // server uses the name.
            if (!HasloWPeku(cfg_, sekcja) && !WpisPotrzebny(cfg_, nazwa, slot))
                Usun(nazwa);  // nothing refers to the new entry
            throw;
        }
        // With an unchanged name the old entry is the one just overwritten and must not be
        // removed. After a rename from "Biuro" to "Dom" the list still holds "Biuro", which goes
        // below.
        doUsuniecia.removeAll(nazwa);
    } else {
        // Haslo is written before the marker goes. The other order could leave a section with
        // neither a marker nor the new password if this write failed.
        cfg_.WriteKey(sekcja, kHaslo, szyfruj_(haslo));
        if (const QString p = UsunZnacznik(sekcja); !p.isEmpty())
            throw TError(p);
    }

    // A failed confirmation under an unchanged name puts that name on the list twice.
    doUsuniecia.removeDuplicates();
    for (const QString& wpis : std::as_const(doUsuniecia)) {
        if (wpis.isEmpty() || WpisPotrzebny(cfg_, wpis, slot))
            continue;
        // The new password is already stored at this point, so a leftover entry is only worth a
        // remark and does not fail the save.
        if (const TOdpowiedzPeku u = Usun(wpis); !u.ok())
            wynik.Uwagi << kStaraKopia.arg(Cytat(wpis), Powod(u));
    }
    return wynik;
}

TPrzeniesienie TPekKluczy::UsunSerwer(const QString& sekcja)
{
    TPrzeniesienie wynik;
    // Name and marker are read first, because DeleteSrv takes away the section that holds them.
    const QString nazwa = NazwaSerwera(sekcja);
    const bool bylWPeku = HasloWPeku(cfg_, sekcja);
    cfg_.DeleteSrv(sekcja);
    if (!bylWPeku || nazwa.isEmpty() || WpisPotrzebny(cfg_, nazwa, sekcja.toInt()))
        return wynik;
    if (const TOdpowiedzPeku u = Usun(nazwa); !u.ok()) {
        wynik.Sekcja = sekcja;
        wynik.Blad = kNieUsunieto.arg(Cytat(nazwa), Powod(u));
    }
    return wynik;
}

THasloSerwera TPekKluczy::HasloSerwera(const QString& sekcja)
{
    if (!HasloWPeku(cfg_, sekcja))
        return {deszyfruj_(cfg_.ReadKey(sekcja, kHaslo, QString())), {}};
    const QString nazwa = NazwaSerwera(sekcja);
    return ZOdpowiedzi(sekcja, nazwa, Czytaj(nazwa));
}

void TPekKluczy::HasloSerwera(const QString& sekcja, std::function<void(const THasloSerwera&)> gotowe)
{
    if (!HasloWPeku(cfg_, sekcja)) {
        gotowe({deszyfruj_(cfg_.ReadKey(sekcja, kHaslo, QString())), {}});
        return;
    }
    const QString nazwa = NazwaSerwera(sekcja);
    auto dalej = [this, sekcja, nazwa, gotowe = std::move(gotowe)](const TOdpowiedzPeku& odp) {
        THasloSerwera h;
        // This may run from the event loop, where no caller of HasloSerwera is left to catch a
        // TError, so the error becomes part of the answer.
        try {
            h = ZOdpowiedzi(sekcja, nazwa, odp);
        } catch (const TError& e) {
            h = {{}, e.message()};  // the old copy in config.ini could not be unscrambled
        }
        gotowe(h);
    };
    if (!awaria_.ok()) {
        // The remembered failure still goes through dalej, so that a Haslo left in this section
        // can be used.
        dalej(awaria_);
        return;
    }
    // The member Czytaj would wait in an event loop, so the store is called directly. That is why
    // awaria_ is checked above and updated here by hand.
    CzekajNaPek([this, nazwa](TGotowe g) { magazyn_.Czytaj(nazwa, std::move(g)); }, limitMs_,
                [this, dalej](const TOdpowiedzPeku& odp) {
                    AwariaPeku(odp);
                    dalej(odp);
                });
}

THasloSerwera TPekKluczy::ZOdpowiedzi(const QString& sekcja, const QString& nazwa, const TOdpowiedzPeku& c) const
{
    // The order of preference is the keyring's answer, then a Haslo left in the section, and only
    // then a message.
    if (c.ok())
        return {c.Haslo, {}};
    // A move that stopped between its two writes leaves the old copy: still the password.
    if (const QString zapas = cfg_.ReadKey(sekcja, kHaslo, QString()); !zapas.isEmpty())
        return {deszyfruj_(zapas), {}};

    const QString n = Cytat(nazwa);
    QString blad;
    switch (c.Stan) {
    case TStanPeku::Niedostepny:
        blad = QStringLiteral("Hasło serwera %1 jest w pęku kluczy systemu, ale %2. Uruchom usługę pęku kluczy "
                              "albo wpisz hasło ponownie w ustawieniach serwera.")
                   .arg(n, Powod(c));
        break;
    case TStanPeku::Zablokowany:
        blad = QStringLiteral("Hasło serwera %1 jest w zablokowanym pęku kluczy systemu. Odblokuj pęk kluczy; "
                              "hasło zostanie odczytane w następnym cyklu.")
                   .arg(n);
        break;
    case TStanPeku::BrakWpisu:
        blad = QStringLiteral("Pęk kluczy systemu nie zawiera hasła serwera %1. Wpisz hasło ponownie w ustawieniach "
                              "serwera.")
                   .arg(n);
        break;
    case TStanPeku::Przekroczony:
        blad = QStringLiteral("Pęk kluczy systemu nie podał hasła serwera %1 w ciągu %2 s. Jeśli prosi o "
                              "odblokowanie, odblokuj go; następny cykl spróbuje ponownie.")
                   .arg(n, Sekundy(limitMs_));
        break;
    case TStanPeku::Przerwany:
        blad = QStringLiteral("Odczyt hasła serwera %1 z pęku kluczy systemu przerwano, bo program kończy pracę.").arg(n);
        break;
    // Ok has already returned above; it is listed only so that the switch names each state.
    case TStanPeku::Blad:
    case TStanPeku::Ok:
        blad = QStringLiteral("Nie udało się odczytać hasła serwera %1 z pęku kluczy systemu: %2. Wpisz hasło "
                              "ponownie w ustawieniach serwera.")
                   .arg(n, Powod(c));
        break;
    }
    // The only place that sets Pek, the third field. A caller can thus tell a keyring that gave
    // nothing from a Haslo that could not be unscrambled.
    return {{}, blad, true};
}
