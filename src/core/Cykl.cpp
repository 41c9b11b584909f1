#include "Cykl.h"

#include "MonitorImpl.h"
#include "Proxy.h"
#include "UrlText.h"
#include "logformat/LogFormat.h"

#include <QTimer>

using namespace monitor;

// A server the cycle visits.
struct TOdwiedzany {
    int slot = 0;
    QString url;
    TUrlParts adres;        // url taken apart: what the texts show of it has no credentials
    QString adresBlad;      // the address would take the download elsewhere: its error text (no
                            // password is asked, nothing downloaded)
    TDaneSerwera srv;       // as the table held it when the cycle began
    qsizetype request = -1; // index in the requests; -1 when its password failed
    QString passwordError;
    QString pek;            // the keyring could not give its password: why
};

// What the running cycle is in the middle of.
struct TCykl::TBiezacy {
    quint64 numer = 0;
    // Settings, read once at the start.
    QString sciezka;
    int R = 10;
    int historia = 8;
    int timeout = 500;
    QString caFile;
    int totalMs = 30000;
    TUstawieniaProxy proxy;  // its password in clear, for this cycle's requests only

    std::vector<TOdwiedzany> visited;
    std::vector<TFetchRequest> requests;
    size_t next = 0;  // the server whose password is awaited
    TMonitor::Password password;
    TDateTime fetchStart = 0;
    // The walk: the batch's results, the next server to take, whether the program was closing when
    // they came, and whether the walk must now end in one go.
    std::vector<TFetchResult> results;
    size_t nextVisit = 0;
    bool zamykanie = false;
    bool doKonca = false;
    bool any = false;            // some server was visited
    bool zatwierdzony = false;   // the cycle counts: Licznik raised, the tray's texts cleared
    QStringList pekBledy;        // what the keyring said, one per server it failed
    std::vector<TLiczbaUstawienia> odczyty;  // the number settings as read
    CycleLists lists;
};

namespace {

// Each number setting the cycle read: a value out of its range is told by one error line the
// first time, and again once it changes; a value back within its range is forgotten.
void PozaZakresem(TMonitor::Impl& d, const std::vector<TLiczbaUstawienia>& odczyty, CycleLists& lists)
{
    for (const TLiczbaUstawienia& o : odczyty) {
        const TMonitor::TZakres& z = *o.zakres;
        const QString klucz = QString::fromLatin1(z.Klucz);
        if (o.wartosc == o.przyjeta) {
            d.pozaZakresem.erase(klucz);
            continue;
        }
        const auto it = d.pozaZakresem.find(klucz);
        if (it != d.pozaZakresem.end() && it->second == o.wartosc)
            continue;
        d.pozaZakresem[klucz] = o.wartosc;
        const QString jednostka = QString::fromLatin1(z.Jednostka);
        const QString text = QStringLiteral("Błąd: config.ini -> %1 = %2 poza zakresem %3–%4 %5: przyjęto %6 %5")
                                 .arg(klucz)
                                 .arg(o.wartosc)
                                 .arg(z.Min)
                                 .arg(z.Max)
                                 .arg(jednostka)
                                 .arg(o.przyjeta);
        lists.Blad(0, QString(), CutLine(MakeErrorLine(d.clock.Now(), text)));
    }
}

}  // namespace

// One password job: whether it has answered, and whether its call is still on the stack.
struct TCykl::TOczekiwanie {
    bool odpowiedz = false;
    bool wToku = true;
};

TCykl::TCykl(TMonitor::Impl& d) : d_(d) {}

TCykl::~TCykl()
{
    if (krok_ == TKrok::Pobieranie)
        d_.fetcher.Cancel();
}

void TCykl::Start()
{
    if (zamykanie_ || wstrzymany_)
        return;  // the program is closing, the machine sleeping or offline: no cycle starts
    Ustap();
    ++wywolania_;
    struct Wywolanie {
        TCykl& c;
        ~Wywolanie() { --c.wywolania_; }
    } wywolanie{*this};

    biezacy_ = std::make_unique<TBiezacy>();
    TBiezacy& b = *biezacy_;
    b.numer = ++numer_;
    krok_ = TKrok::Hasla;
    TMonitor& m = d_.m;
    m.Start = d_.clock.Now();
    d_.UsunWygasleWyciszenia();
    // Licznik and the tray's texts change only once the cycle counts (its downloads are in, or it
    // reports): one that gives way before leaves them as it found them, and a first cycle stays first.
    Dalej([&] {
        b.sciezka = d_.Read(QStringLiteral("Sciezka"), QStringLiteral("/velkor-monit-log/"));
        b.R = d_.Liczba(TMonitor::kRepeatTime, &b.odczyty);
        b.timeout = d_.Liczba(TMonitor::kConnectTimeout, &b.odczyty);
        b.historia = d_.Liczba(TMonitor::kHistoria, &b.odczyty);
        b.caFile = d_.Read(QStringLiteral("CAFile"), QString());
        b.totalMs = d_.TotalMs(&b.odczyty);
        b.proxy = WczytajProxy([this](const QString& key) { return d_.Read(key, QString()); }, d_.deszyfruj);
        const QString sciezkaBlad = PathFault(b.sciezka);

        for (int i = 1; i <= MaxSerwerow; ++i) {
            if (!Monitorowany(m.Srv[i]))
                continue;
            TOdwiedzany v;
            v.slot = i;
            v.srv = m.Srv[i];
            v.url = (v.srv.SSL == QLatin1String("1") ? QStringLiteral("https://") : QStringLiteral("http://")) + v.srv.IP +
                    b.sciezka + QStringLiteral("monit_log.txt");
            v.adres = SplitUrl(v.url);
            QString blad = AddressFault(v.srv.IP);
            if (blad.isEmpty())
                blad = sciezkaBlad;
            if (!blad.isEmpty()) {
                // The address as it stands, without credentials and on one line.
                TUrlParts shown = v.adres;
                shown.Shown = Printable(shown.Shown);
                v.adresBlad = ErrorText(shown, blad + QStringLiteral(" Serwera nie sprawdzono."));
            }
            b.visited.push_back(std::move(v));
        }
        Hasla();
    });
    if (std::exception_ptr e = std::exchange(doRzucenia_, nullptr))
        std::rethrow_exception(e);
}

void TCykl::Ustap()
{
    if (!Trwa())
        return;
    if (krok_ == TKrok::Przeglad) {
        // Its downloads are in and the walk has begun: it ends now, in one go, with its report
        // (giving way would drop what the servers walked so far have already told).
        DoKonca();
        return;
    }
    // A cycle that ends for the closing program never gives way: its end is what ends the program.
    if (zamykanie_)
        return;
    ++numer_;  // what the cycle still awaits is dropped when it comes
    if (krok_ == TKrok::Pobieranie)
        d_.fetcher.Cancel();
    biezacy_.reset();
    krok_ = TKrok::Bezczynny;
}

void TCykl::Zakoncz(std::function<void()> potem)
{
    zamykanie_ = true;
    if (!Trwa()) {
        if (potem)
            potem();
        return;
    }
    potem_ = std::move(potem);
    if (krok_ == TKrok::Przeglad) {
        DoKonca();
        return;
    }
    if (krok_ == TKrok::Pobieranie) {
        d_.fetcher.Cancel();  // the batch ends at once; its results finish the cycle
        return;
    }
    // Awaiting a password: nothing more is downloaded; its answer, when it comes, finds the cycle
    // past its passwords and is dropped.
    Dalej([this] { Pobieranie(); });
}

void TCykl::DoKonca()
{
    biezacy_->doKonca = true;
    Dalej([this] { Przeglad(); });
}

void TCykl::Dalej(const std::function<void()>& krok)
{
    const quint64 numer = numer_;
    try {
        krok();
    } catch (...) {
        // Only the cycle that raised it ends with it (not one that has started since).
        if (numer == numer_ && biezacy_)
            Koniec(std::current_exception());
        else
            throw;
    }
}

void TCykl::Hasla()
{
    TBiezacy& b = *biezacy_;
    const quint64 numer = b.numer;
    while (b.next < b.visited.size() && !zamykanie_) {
        if (!b.visited[b.next].adresBlad.isEmpty()) {
            ++b.next;  // not downloaded: no password asked
            continue;
        }
        if (!b.password)
            b.password = d_.PasswordsOfCycle();
        auto czeka = std::make_shared<TOczekiwanie>();
        const std::weak_ptr<int> zycie = zycie_;
        const int slot = b.visited[b.next].slot;
        const QString zapisane = b.visited[b.next].srv.Haslo;
        const TMonitor::Password password = b.password;
        QString blad;
        bool rzucone = false;
        try {
            password(slot, zapisane, [this, numer, zycie, czeka](const QString& haslo, const QString& powod, bool pek) {
                if (zycie.expired() || czeka->odpowiedz || numer != numer_ || krok_ != TKrok::Hasla)
                    return;  // a cycle that has given way or ended, or an answer given already
                czeka->odpowiedz = true;
                if (czeka->wToku) {
                    Haslo(haslo, powod, pek);
                    return;  // the loop below goes on
                }
                Dalej([&] {
                    Haslo(haslo, powod, pek);
                    Hasla();
                });
            });
        } catch (const TError& e) {
            rzucone = true;
            blad = e.message();
        }
        czeka->wToku = false;
        if (zycie.expired() || numer != numer_)
            return;  // another cycle ran meanwhile: this one has given way
        if (rzucone && !czeka->odpowiedz) {
            czeka->odpowiedz = true;
            Haslo(QString(), blad, false);
        }
        if (!czeka->odpowiedz)
            return;  // the answer comes later
    }
    Pobieranie();
}

void TCykl::Haslo(const QString& haslo, const QString& blad, bool pek)
{
    TBiezacy& b = *biezacy_;
    TOdwiedzany& v = b.visited[b.next++];
    if (pek) {
        v.pek = blad;
        return;
    }
    if (!blad.isEmpty()) {
        v.passwordError = ErrorText(v.adres, blad);
        return;
    }
    TFetchRequest rq;
    rq.Url = v.url;
    rq.User = v.srv.Login;
    rq.Pass = haslo;
    rq.TimeoutSrv = b.timeout;
    rq.CAFile = b.caFile;
    rq.TotalMs = b.totalMs;
    rq.Key = QString::number(v.slot);
    rq.Pin = v.srv.Pin;
    rq.ClientCert = v.srv.CertKlienta;
    if (!v.srv.CertKlienta.isEmpty() && !v.srv.HasloCertKlienta.isEmpty()) {
        try {
            rq.ClientCertPass = d_.deszyfruj(v.srv.HasloCertKlienta);
        } catch (const TError& e) {
            v.passwordError = ErrorText(v.adres, QStringLiteral("Hasło certyfikatu klienta: ") + e.message());
            return;
        }
    }
    // A proxy that cannot be used is not gone around: where one is required, that would only fail
    // later, or go where it must not.
    if (const QString zly = UstawProxy(rq, b.proxy, [](const char* name) { return qEnvironmentVariable(name); });
        !zly.isEmpty()) {
        v.passwordError = ErrorText(v.adres, QStringLiteral("ProxyAdres: ") + zly + QStringLiteral(" Serwera nie sprawdzono."));
        return;
    }
    v.request = qsizetype(b.requests.size());
    b.requests.push_back(std::move(rq));
}

void TCykl::Pobieranie()
{
    TBiezacy& b = *biezacy_;
    b.password = nullptr;
    b.proxy.haslo.clear();
    krok_ = TKrok::Pobieranie;
    b.fetchStart = d_.clock.Now();
    if (b.requests.empty() || zamykanie_) {
        Wyniki({}, nullptr);
        return;
    }
    const quint64 numer = b.numer;
    const std::weak_ptr<int> zycie = zycie_;
    // May end the whole cycle (or see it give way) before it returns: b is not used after it.
    // The requests carry the passwords in the clear: the cycle keeps no copy of them.
    const std::vector<TFetchRequest> requests = std::move(b.requests);
    d_.fetcher.Start(requests, [this, numer, zycie](std::vector<TFetchResult> results, std::exception_ptr failure) {
        if (zycie.expired() || numer != numer_ || krok_ != TKrok::Pobieranie)
            return;  // the results of a cycle that has given way
        Dalej([&] { Wyniki(std::move(results), failure); });
    });
}

// From here on the cycle counts: it will walk and report.
void TCykl::Zatwierdz()
{
    TBiezacy& b = *biezacy_;
    if (b.zatwierdzony)
        return;
    b.zatwierdzony = true;
    d_.view.SetBalloonText(QString());
    d_.view.SetBalloonTitle(QStringLiteral("Velkor Monitor"));
    d_.view.SetTrayHint(QString());
    ++d_.m.Licznik;
}

void TCykl::Wyniki(std::vector<TFetchResult> results, std::exception_ptr failure)
{
    Zatwierdz();
    if (failure)
        std::rethrow_exception(failure);
    TBiezacy& b = *biezacy_;
    b.results = std::move(results);
    b.zamykanie = zamykanie_;
    b.doKonca = b.doKonca || zamykanie_;  // the program is closing: the walk ends in one go
    krok_ = TKrok::Przeglad;
    d_.DropUnconvertible(b.lists);
    d_.keys.Collect();
    if (d_.m.Licznik == 1) {
        // A first cycle neither expires nor recovers: the time indexes are made when a later
        // cycle needs them.
        d_.mem.DeferDue();
        d_.down.DeferDue();
    }
    Przeglad();
}

void TCykl::Przeglad()
{
    TBiezacy& b = *biezacy_;
    while (b.nextVisit < b.next) {
        Odwiedz(b.visited[b.nextVisit++]);
        // Between two servers the window's thread handles what has come meanwhile: a long first
        // walk of five large logs does not hold it up in one piece. Not inside a call that the
        // cycle ends in (answers that came at once), nor once the cycle is asked to end.
        if (b.nextVisit < b.next && wywolania_ == 0 && !b.doKonca) {
            const quint64 numer = b.numer;
            const std::weak_ptr<int> zycie = zycie_;
            QTimer::singleShot(0, [this, numer, zycie] {
                if (zycie.expired() || numer != numer_ || krok_ != TKrok::Przeglad)
                    return;
                Dalej([this] { Przeglad(); });
            });
            return;
        }
    }
    if (!b.pekBledy.isEmpty()) {
        // One line for the keyring, however many servers it kept from their passwords.
        QString text = QStringLiteral("Błąd: ") + b.pekBledy.first();
        if (b.pekBledy.size() > 1)
            text += QStringLiteral(" (także %1 %2)")
                        .arg(b.pekBledy.size() - 1)
                        .arg(b.pekBledy.size() - 1 == 1 ? QStringLiteral("inny serwer") : QStringLiteral("inne serwery"));
        b.lists.FetchErrors << CutLine(MakeErrorLine(d_.clock.Now(), text));
    }
    if (!b.zamykanie) {
        for (int i = 1; i <= MaxSerwerow; ++i) {
            if (std::none_of(b.visited.begin(), b.visited.end(), [i](const TOdwiedzany& v) { return v.slot == i; })) {
                d_.dostepnosc[size_t(i)] = TDostepnosc();
                d_.pek[size_t(i)].clear();
            }
        }
    }
    if (b.any)
        d_.ServerStatus();
    d_.pominiete = b.lists.Pominiete;
    d_.StatusBar(b.R);
    Koniec(nullptr);
}

void TCykl::Odwiedz(const TOdwiedzany& v)
{
    TBiezacy& b = *biezacy_;
    TMonitor& m = d_.m;
    const int i = v.slot;
    // Switched off (or changed) in the table since the cycle began: off for the rest of it too.
    if (!Monitorowany(m.Srv[i]) || m.Srv[i].Nazwa != v.srv.Nazwa || m.Srv[i].IP != v.srv.IP)
        return;
    if (!v.adresBlad.isEmpty()) {
        // Not the server's fault either: not visited, its last test and reachability as they were
        // (as for the keyring), and one error line of its own in each cycle.
        if (m.Licznik == 1)
            m.Srv[i].OstatniTest = b.fetchStart;
        b.lists.Blad(i, v.srv.Nazwa, CutLine(MakeErrorLine(d_.clock.Now(), v.adresBlad)));
        return;
    }
    if (!v.pek.isEmpty()) {
        // Not the server's fault: it is not visited, and keeps its last test (nothing it logs
        // meanwhile is lost; a first cycle skips its history as for a failed download) and its
        // reachability.
        if (m.Licznik == 1)
            m.Srv[i].OstatniTest = b.fetchStart;
        d_.pek[size_t(i)] = v.pek;
        b.pekBledy << v.pek;
        return;
    }
    TFetchResult* r = nullptr;
    QString error = v.passwordError;
    if (v.request >= 0 && size_t(v.request) < b.results.size())
        r = &b.results[size_t(v.request)];
    else if (v.request >= 0)
        error = ErrorText(v.adres, QStringLiteral("No answer"));  // not downloaded
    // A log still coming in over a slow link: its server answers.
    const bool failed = !r || (!r->Error.isEmpty() && !r->CatchingUp);
    // Downloads cut short because the program is closing are no failure of the server. Nor are
    // downloads that fail while the network comes back after a sleep: they are tried again at the
    // next tick, the server's last test and reachability as they were.
    if (b.zamykanie && (failed || !r->Error.isEmpty()))
        return;
    if (failed && r && b.fetchStart < d_.lagodnyDo)
        return;
    b.any = true;
    d_.pek[size_t(i)].clear();
    if (!r) {
        b.lists.Blad(i, v.srv.Nazwa, CutLine(MakeErrorLine(d_.clock.Now(), error)));
    } else {
        const TDateTime oknoOd = m.Srv[i].OstatniTest;
        d_.Visit(i, v.url, *r, b.fetchStart, b.R, b.lists);
        if (r->Error.isEmpty())
            d_.Przejrzany(v.srv.Nazwa, oknoOd, b.fetchStart);  // its devices are judged as of this download
    }
    // A log that is still coming in keeps its last test, so that once it is in, its walk reads
    // everything since then (in a first cycle: its history too, reported as new then).
    if (!(r && r->CatchingUp))
        m.Srv[i].OstatniTest = b.fetchStart;
    d_.NoteReachability(i, failed, b.fetchStart);
    if (m.Licznik > 1)
        d_.RecoveryPass(b.R, b.lists);
}

void TCykl::Koniec(std::exception_ptr failure)
{
    // The report runs whatever ended the cycle; the cycle's own error is raised after it.
    Zatwierdz();
    std::unique_ptr<TBiezacy> b = std::move(biezacy_);
    ++numer_;
    try {
        PozaZakresem(d_, b->odczyty, b->lists);
        // What the alerts tell of each server: whether the devices of its events are Down now.
        for (TRaportSerwera& r : b->lists.Serwery)
            for (TZdarzenieSerwera& z : r.Zdarzenia)
                z.Down = !z.CalaOdpowiedz && d_.InDown(r.Nazwa, z.Urzadzenie) && !d_.m.Potwierdzone(r.Nazwa, z.Urzadzenie);
        std::erase_if(b->lists.Serwery, [](const TRaportSerwera& r) {
            return r.Zdarzenia.isEmpty() && r.Bledy.isEmpty() && r.Pominiete == 0 && !r.LogBezZmian;
        });
        d_.ostatniRaport = std::move(b->lists.Serwery);
        // After a first cycle the acknowledgements kept from before are of the devices Down now.
        if (d_.m.Licznik == 1 && !d_.potwierdzone.empty())
            d_.ForgetRecovered();
        d_.FinalReport(b->lists, b->historia);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    krok_ = TKrok::Bezczynny;
    b.reset();
    const std::weak_ptr<int> zycie = zycie_;
    if (d_.koniecCyklu)
        d_.koniecCyklu();
    if (zycie.expired())
        return;
    if (zamykanie_ && potem_) {
        auto potem = std::move(potem_);
        potem_ = nullptr;
        potem();
        if (zycie.expired())
            return;
    }
    if (!failure)
        return;
    if (wywolania_ > 0)
        doRzucenia_ = failure;  // Start raises it
    else if (d_.bladCyklu)
        d_.bladCyklu(failure);
    else
        std::rethrow_exception(failure);
}
