// The monitor's state across cycles: the lists, the server table, reachability and
// acknowledgements; the scheduling of cycles. The cycle itself is in Cykl.cpp, what it learns from
// the logs in MonitorWalk.cpp and what it shows in MonitorReport.cpp.

#include "MonitorImpl.h"
#include "AtomicFile.h"
#include "logformat/LogFormat.h"

#include <QFile>
#include <cmath>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace monitor;

// The (server, device) of an entry as slDown holds it, or of a status pane line that shows one.
std::pair<QString, QString> monitor::DeviceOfEntry(const QString& text)
{
    const QString entry = text.endsWith(kPotwierdzone) ? text.chopped(kPotwierdzone.size()) : text;
    const EntryData d = MakeEntryData(entry);
    return {d.Server().toString(), d.Device().toString()};
}

TMonitor::TMonitor(const TIni& ini, const TClock& clock, CycleView& view, TLogFetcher& fetcher, Unscramble deszyfruj)
    : d(std::make_unique<Impl>(*this, ini, clock, view, fetcher, std::move(deszyfruj)))
{
}

TMonitor::~TMonitor() = default;

QStringList TMonitor::slMem() const
{
    return d->mem.Texts();
}

QStringList TMonitor::slDown() const
{
    return d->down.Texts();
}

void TMonitor::UstawListy(const QStringList& mem, const QStringList& down)
{
    d->mem.clear();
    d->down.clear();
    for (const QString& e : mem)
        d->mem.PushBack(MakeEntryData(e));
    for (const QString& e : down)
        d->down.PushBack(MakeEntryData(e));
    if (!d->potwierdzone.empty())
        d->ForgetRecovered();
}

void TMonitor::WczytajDaneSerwerow()
{
    const TSrvTable before = Srv;
    // A slot that will not be visited, or now holds another server, has no reachability of its own
    // yet; also when the load stopped half way.
    auto afresh = [&] {
        QSet<QString> names;
        for (int i = 1; i <= MaxSerwerow; ++i) {
            if (!Monitorowany(Srv[i]) || Srv[i].Nazwa != before[i].Nazwa || Srv[i].IP != before[i].IP)
                d->dostepnosc[i] = TDostepnosc();
            names.insert(Srv[i].Nazwa);
        }
        // The devices of a server no longer in the table are judged as of now.
        d->przejrzany.removeIf([&](const auto& it) { return !names.contains(it.key()); });
    };
    // Acknowledgements and mutes of servers that are no longer in the table go.
    auto removed = [&] {
        const auto gone = [&](const QString& name) {
            return std::none_of(Srv.begin() + 1, Srv.end(), [&](const TDaneSerwera& s) { return s.Nazwa == name; });
        };
        if (std::erase_if(d->wyciszone, [&](const auto& w) { return gone(w.first.first); }) > 0)
            d->ZapiszWyciszenia();
        if (d->potwierdzone.empty())
            return;
        std::erase_if(d->potwierdzone, [&](const auto& a) {
            return std::none_of(Srv.begin() + 1, Srv.end(), [&](const TDaneSerwera& s) { return s.Nazwa == a.first.first; });
        });
        d->ZapiszPotwierdzenia();
    };
    try {
        ::WczytajDaneSerwerow(Srv, d->ini, d->clock);
    } catch (...) {
        afresh();
        throw;
    }
    afresh();
    removed();
}

void TMonitor::ResetMemory()
{
    Licznik = 0;
    d->mem.clear();
    d->down.clear();
    for (QSet<QString>& s : d->reportedBad)
        s.clear();
    // The next walk takes every line of its window again, for the emptied lists.
    for (QSet<QString>& s : d->krawedz)
        s.clear();
    d->potwierdzone.clear();
    d->ZapiszPotwierdzenia();
}

void TMonitor::UstawHasla(CyclePasswords hasla)
{
    d->hasla = std::move(hasla);
}

TDostepnosc TMonitor::Dostepnosc(int slot) const
{
    if (slot < 1 || slot > MaxSerwerow)
        return TDostepnosc();
    return d->dostepnosc[size_t(slot)];
}

bool TMonitor::Potwierdz(const QString& serwer, const QString& urzadzenie)
{
    d->down.FindByKey(KeyHash(serwer, urzadzenie), serwer, urzadzenie, d->same);
    if (d->same.empty())
        return false;
    d->Acknowledge(d->same.front());
    d->ZapiszPotwierdzenia();
    return true;
}

bool TMonitor::PotwierdzWpis(const QString& wpis)
{
    const auto [serwer, urzadzenie] = DeviceOfEntry(wpis);
    return Potwierdz(serwer, urzadzenie);
}

int TMonitor::PotwierdzWszystkie()
{
    // Each device's EventText from its entry nearest the back of the list, as Potwierdz takes it.
    std::map<std::pair<QString, QString>, QString> now;
    for (const Entry* e = d->down.Back(); e; e = e->prev)
        now.emplace(std::make_pair(e->Server().toString(), e->Device().toString()),
                    e->Field(LogRecord::EventText).toString());
    for (auto& [key, text] : now)
        d->potwierdzone[key] = text;
    d->ZapiszPotwierdzenia();
    return int(now.size());
}

bool TMonitor::Potwierdzone(const QString& serwer, const QString& urzadzenie) const
{
    return d->potwierdzone.count({serwer, urzadzenie}) > 0;
}

bool TMonitor::PotwierdzonyWpis(const QString& wpis) const
{
    return d->potwierdzone.count(DeviceOfEntry(wpis)) > 0;
}

QString TMonitor::ZnacznikPotwierdzenia()
{
    return kPotwierdzone;
}

void TMonitor::Impl::Acknowledge(const Entry* e)
{
    potwierdzone[{e->Server().toString(), e->Device().toString()}] = e->Field(LogRecord::EventText).toString();
}

bool TMonitor::Impl::InDown(const QString& server, const QString& device)
{
    down.FindByKey(KeyHash(server, device), server, device, same);
    return !same.empty();
}

// A device that has left slDown is up again: its acknowledgement ends.
void TMonitor::Impl::ForgetRecovered()
{
    for (auto it = potwierdzone.begin(); it != potwierdzone.end();) {
        if (InDown(it->first.first, it->first.second))
            ++it;
        else
            it = potwierdzone.erase(it);
    }
    ZapiszPotwierdzenia();
}

TMonitor::Password TMonitor::Impl::PasswordsOfCycle()
{
    if (hasla)
        return hasla();
    return [this](int, const QString& haslo, PasswordDone gotowe) { gotowe(deszyfruj(haslo), QString(), false); };
}

void TMonitor::Impl::NoteReachability(int i, bool failed, TDateTime fetchStart)
{
    TDostepnosc& s = dostepnosc[size_t(i)];
    if (!failed) {
        s = TDostepnosc();
        return;
    }
    if (s.Bledy == 0)
        s.BrakOd = fetchStart;
    ++s.Bledy;
}

bool TMonitor::TrwaMonitoring() const
{
    return d->cykl.Trwa();
}

void TMonitor::Monitoruj()
{
    // A sleep told without its wake (logind restarted, the bus lost) holds cycles only so long:
    // a cycle asked for well after it was told means the machine is up.
    if (d->uspiony && std::abs(d->clock.Now() - d->usypiaOd) * 86400.0 >= kSenBezObudzenia)
        Obudzony();
    d->cykl.Start();
}

void TMonitor::Ustap()
{
    d->cykl.Ustap();
}

void TMonitor::Zakoncz(std::function<void()> potem)
{
    d->cykl.Zakoncz(std::move(potem));
}

void TMonitor::Wznow()
{
    d->cykl.Wznow();
}

void TMonitor::UstawObslugeCyklu(std::function<void()> koniec, std::function<void(std::exception_ptr)> blad)
{
    d->koniecCyklu = std::move(koniec);
    d->bladCyklu = std::move(blad);
}

void TMonitor::Usypia()
{
    d->uspiony = true;
    d->usypiaOd = d->clock.Now();
    d->cykl.Ustap();
    d->cykl.Wstrzymaj(true);
}

void TMonitor::Obudzony(int graceSeconds)
{
    d->uspiony = false;
    d->lagodnyDo = std::max(d->lagodnyDo, d->clock.Now() + graceSeconds / 86400.0);
    d->cykl.Wstrzymaj(!d->sieci);
}

void TMonitor::UstawSiec(bool jest)
{
    if (jest == d->sieci)
        return;
    d->sieci = jest;
    d->cykl.Wstrzymaj(!jest || d->uspiony);
    if (jest) {
        // The link comes up in steps: downloads that fail just after are its return, as after a wake.
        d->lagodnyDo = std::max(d->lagodnyDo, d->clock.Now() + kLagodnie / 86400.0);
        return;
    }
    d->cykl.Ustap();
    d->view.AppendEvents({MakeErrorLine(d->clock.Now(), QStringLiteral("Brak połączenia z siecią"))});
    d->view.ScrollEventPane(d->view.EventLineCount());
}

bool TMonitor::Siec() const
{
    return d->sieci;
}

QString TMonitor::BladPeku(int slot) const
{
    return slot >= 1 && slot <= MaxSerwerow ? d->pek[size_t(slot)] : QString();
}

const std::vector<TRaportSerwera>& TMonitor::OstatniRaport() const
{
    return d->ostatniRaport;
}

void TMonitor::UstawPlikPotwierdzen(const QString& path)
{
    d->plikPotwierdzen = path;
    // Read as config.ini is, and only a regular file standing at the name itself: a FIFO, a folder,
    // a link (wherever it leads) or a file larger than any list the program writes is not read, and
    // the start goes on as if nothing had been acknowledged. The next acknowledgement replaces a
    // link or such a file (never what a link leads to); a FIFO or a folder stays, and the
    // acknowledgements then last until the program ends.
    constexpr qint64 kNajwiecejBajtow = 16 * 1024 * 1024;
    QByteArray bytes;
    if (ReadLocalFile(path, kNajwiecejBajtow, true, bytes) != LocalFileRead::Read)
        return;  // none yet, or none to read
    d->zapisanePotwierdzenia = bytes;
    const QJsonArray all = QJsonDocument::fromJson(d->zapisanePotwierdzenia).array();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        const QString serwer = o.value(QStringLiteral("serwer")).toString();
        const QString urzadzenie = o.value(QStringLiteral("urzadzenie")).toString();
        // Only for the servers of the table, when it is loaded.
        const bool known = std::any_of(Srv.begin() + 1, Srv.end(), [&](const TDaneSerwera& x) { return x.Nazwa == serwer; });
        if (!serwer.isEmpty() && known)
            d->potwierdzone[{serwer, urzadzenie}] = o.value(QStringLiteral("tekst")).toString();
    }
}

void TMonitor::Impl::ZapiszPotwierdzenia()
{
    if (plikPotwierdzen.isEmpty())
        return;
    QJsonArray all;
    for (const auto& [key, text] : potwierdzone)
        all.append(QJsonObject{{QStringLiteral("serwer"), key.first},
                               {QStringLiteral("urzadzenie"), key.second},
                               {QStringLiteral("tekst"), text}});
    const QByteArray bytes = QJsonDocument(all).toJson();
    if (bytes == zapisanePotwierdzenia)
        return;
    // A file that cannot be written keeps what it had; the next change tries again.
    if (WriteFileAtomically(plikPotwierdzen, bytes, true))
        zapisanePotwierdzenia = bytes;
}

QString TMonitor::TekstListyDown() const
{
    return d->StatusText();
}

void TMonitor::SetIntervalFromSettings(TMonitorTimer& timer)
{
    const qint64 ms = (qint64(d->Liczba(kTestTime)) + 1) * 1050;  // the cycle tells of a value out of range
    if (timer.Interval() != int(ms))
        timer.SetInterval(int(ms));
}

void TMonitor::TimerMonitorujTimer(TMonitorTimer& timer)
{
    SetIntervalFromSettings(timer);
    if (!TrwaMonitoring())
        Monitoruj();
}

void TMonitor::OptionsCommand(TMonitorTimer& timer, const std::function<bool()>& showDialog,
                              const std::function<void()>& applyStyle)
{
    // Monitoring goes on while the dialog is open: ticks start cycles as always. Once it has
    // closed, the countdown starts afresh, whatever fails on the way (a setting that does not
    // convert, the cycle's own error): otherwise monitoring would stop without a word.
    struct Restart {
        TMonitorTimer& t;
        ~Restart()
        {
            t.SetEnabled(false);
            t.SetEnabled(true);
        }
    } restart{timer};
    const bool ok = showDialog();
    // A cycle running now read settings and servers that the dialog may have changed.
    Ustap();
    if (ok)
        ResetMemory();
    WczytajDaneSerwerow();
    SetIntervalFromSettings(timer);
    applyStyle();
    Monitoruj();
}
