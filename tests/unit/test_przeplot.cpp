// Random interleavings of everything that can happen to the cycle: ticks and manual checks, the
// options dialog, an exit, sleep and waking with the clock jumping, the network going and coming
// back (as the desktop tells it), servers switched off and on, acknowledgements, keyring answers and
// batches that come late or cut, and a clock that steps back. After every step the program's state
// is checked against what a reference run, which saw the same log lines with none of those events,
// reported, and against rules that hold whatever happens.
//
// A failing sequence is shrunk and printed. More sequences than CI runs:
//   VELKOR_PRZEPLOT_SEEDS=20000 build/test/tests/unit/unit_przeplot

#include "FakeClock.h"
#include "FakeFetcher.h"
#include "FakeView.h"
#include "INI.h"
#include "Monitor.h"
#include "MonitorFixture.h"
#include "Pulpit.h"

#include <QCoreApplication>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace monitor_fixture;
using R = QNetworkInformation::Reachability;

enum class K {
    Czas,         // a: seconds pass, the agents write (b: lines of new devices), a tick
    Sprawdz,      // the manual check
    OpcjeOk,
    OpcjeAnuluj,
    Wyjscie,      // an exit confirmed (or a termination signal: the same to the cycle)
    Usypia,       // the machine goes to sleep; a: minutes it sleeps (the clock jumps, the agents write)
    Budzi,        // logind says it has woken
    Siec,         // the desktop's word on the network: a 0 Disconnected, 1 Unknown, 2 Online
    Przelacz,     // server a switched off (b 0) or on (b 1) in the tray
    Potwierdz,    // the steady device of server a acknowledged
    HaslaPozno,   // the keyring answers later from now on (a 1) or at once (a 0)
    Oddaj,        // the oldest password awaited comes
    PartiePozno,  // batches come later from now on (a 1) or at once (a 0)
    Wydaj,        // the oldest held batch comes (b 1: cut, every download failed)
    Cofnij,       // the clock steps back a seconds
    Petla,        // the event loop runs what is queued
};

const char* Name(K k)
{
    static const char* names[] = {"Czas", "Sprawdz", "OpcjeOk", "OpcjeAnuluj", "Wyjscie", "Usypia", "Budzi", "Siec",
                                  "Przelacz", "Potwierdz", "HaslaPozno", "Oddaj", "PartiePozno", "Wydaj", "Cofnij", "Petla"};
    return names[int(k)];
}

struct Ev {
    K k;
    int a = 0;
    int b = 0;
};

std::string Show(const std::vector<Ev>& evs)
{
    std::ostringstream out;
    for (size_t i = 0; i < evs.size(); ++i)
        out << "  " << i << ": " << Name(evs[i].k) << "(" << evs[i].a << ", " << evs[i].b << ")\n";
    return out.str();
}

std::vector<Ev> Generate(unsigned seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Ev> evs;
    const int n = pick(20, 90);
    for (int i = 0; i < n; ++i) {
        const int r = pick(0, 99);
        if (r < 30)
            evs.push_back({K::Czas, pick(20, 400), pick(0, 9) < 3 ? pick(1, 2) : 0});
        else if (r < 33)
            evs.push_back({K::Sprawdz});
        else if (r < 36)
            evs.push_back({K::OpcjeOk});
        else if (r < 39)
            evs.push_back({K::OpcjeAnuluj});
        else if (r < 40)
            evs.push_back({K::Wyjscie});
        else if (r < 45)
            evs.push_back({K::Usypia, pick(0, 9) < 6 ? pick(1, 30) : pick(31, 300)});
        else if (r < 50)
            evs.push_back({K::Budzi});
        else if (r < 57)
            evs.push_back({K::Siec, pick(0, 2)});
        else if (r < 61)
            evs.push_back({K::Przelacz, pick(1, 2), pick(0, 1)});
        else if (r < 66)
            evs.push_back({K::Potwierdz, pick(1, 2)});
        else if (r < 69)
            evs.push_back({K::HaslaPozno, pick(0, 1)});
        else if (r < 73)
            evs.push_back({K::Oddaj});
        else if (r < 77)
            evs.push_back({K::PartiePozno, pick(0, 1)});
        else if (r < 84)
            evs.push_back({K::Wydaj, 0, pick(0, 5) == 0 ? 1 : 0});
        else if (r < 87)
            evs.push_back({K::Cofnij, pick(1, 8)});
        else
            evs.push_back({K::Petla});
    }
    return evs;
}

constexpr int kServers = 2;
const QString kHistoria = "---- historia - 8 h " + QString(92, u'-');

QString NameOf(int i)
{
    return i == 1 ? QStringLiteral("S") : QStringLiteral("T");
}

QString UrlOf(int i)
{
    return "http://192.0.2." + QString::number(i) + "/velkor-monit-log/monit_log.txt";
}

// One run of a sequence: the program's monitor with the desktop's word as the window passes it on,
// and a reference monitor ticking through the same logs. Fail() keeps the first broken rule.
class Przebieg {
public:
    explicit Przebieg(const std::vector<Ev>& evs) : evs_(evs) {}

    // The first broken rule, empty when none.
    QString Go()
    {
        Setup();
        for (step_ = 0; step_ < evs_.size() && failure_.isEmpty(); ++step_) {
            Do(evs_[step_]);
            Check();
        }
        if (failure_.isEmpty())
            Finish();
        return failure_;
    }

private:
    const std::vector<Ev>& evs_;
    size_t step_ = 0;
    QString failure_;

    QTemporaryDir dir_, refDir_;
    std::unique_ptr<TIni> ini_, refIni_;
    FakeClock clock_{At(2026, 12, 15, 12, 0, 0)};
    FakeClock refClock_{At(2026, 12, 15, 12, 0, 0)};
    FakeView view_, refView_;
    FakeFetcher fetcher_, refFetcher_;
    std::unique_ptr<TMonitor> mon_, ref_;
    FakeTimer timer_;
    std::unique_ptr<TPulpit> pulpit_;
    std::unique_ptr<QObject> ctx_;  // what the queued calls belong to

    std::array<QStringList, kServers + 1> logs_;
    TDateTime nextSteady_ = At(2026, 12, 15, 11, 0, 0);  // an hour of history before the start
    int newDevices_ = 0;
    QHash<QString, int> appendedAt_;  // event line of each appended line -> transcript length then
    QHash<QString, int> serverOf_;    // ... -> its server's slot
    QStringList transcript_;          // everything the event pane showed, in order
    QHash<QString, int> reported_;    // event line -> the epoch it was last reported in
    QSet<QString> refReported_;
    int epoch_ = 0;                   // raised when the memory is emptied: a first cycle ends, the options' OK
    bool expectFirst_ = true;
    int cyclesEnded_ = 0;
    qsizetype checked_ = 0;  // transcript lines already checked for recoveries
    qsizetype paneAtLastEnd_ = 0;
    std::array<bool, kServers + 1> seen_{};   // the steady device has been in slDown since the last reset
    std::array<bool, kServers + 1> acked_{};
    std::array<bool, kServers + 1> off_{};
    bool asleep_ = false;
    bool exitConfirmed_ = false;
    int ended_ = 0;
    bool latePasswords_ = false;
    std::vector<TMonitor::PasswordDone> passwords_;

    void Fail(const QString& why)
    {
        if (failure_.isEmpty())
            failure_ = QStringLiteral("step %1: %2").arg(step_).arg(why);
    }

    void Setup()
    {
        ini_ = std::make_unique<TIni>(dir_.path());
        refIni_ = std::make_unique<TIni>(refDir_.path());
        for (TIni* ini : {ini_.get(), refIni_.get()})
            for (int i = 1; i <= kServers; ++i) {
                ini->WriteKey(QString::number(i), "Nazwa", NameOf(i));
                ini->WriteKey(QString::number(i), "IP", "192.0.2." + QString::number(i));
            }
        mon_ = std::make_unique<TMonitor>(*ini_, clock_, view_, fetcher_, [](const QString& s) { return s; });
        ref_ = std::make_unique<TMonitor>(*refIni_, refClock_, refView_, refFetcher_, [](const QString& s) { return s; });
        mon_->WczytajDaneSerwerow();
        ref_->WczytajDaneSerwerow();
        mon_->UstawHasla([this] {
            return [this](int, const QString& haslo, TMonitor::PasswordDone gotowe) {
                if (latePasswords_)
                    passwords_.push_back(std::move(gotowe));
                else
                    gotowe(haslo, QString(), false);
            };
        });
        mon_->UstawObslugeCyklu([this] { CycleEnded(); }, [this](std::exception_ptr) { Fail("a cycle raised an error"); });
        timer_.enabled = true;
        // The desktop's word reaches the monitor as the main window passes it on.
        ctx_ = std::make_unique<QObject>();
        pulpit_ = std::make_unique<TPulpit>();
        pulpit_->UstawZwlokeSieci(0);
        QObject::connect(pulpit_.get(), &TPulpit::zasypia, ctx_.get(), [this] { mon_->Usypia(); });
        QObject::connect(pulpit_.get(), &TPulpit::obudzony, ctx_.get(), [this] {
            mon_->Obudzony();
            QTimer::singleShot(0, ctx_.get(), [this] { mon_->Monitoruj(); });
        });
        QObject::connect(pulpit_.get(), &TPulpit::siec, ctx_.get(), [this](bool jest) {
            const bool wraca = jest && !mon_->Siec();
            mon_->UstawSiec(jest);
            if (wraca)
                QTimer::singleShot(0, ctx_.get(), [this] { mon_->Monitoruj(); });
        });
        Write(0);
        Tick();
    }

    // The agents write up to now: each server's steady device every five minutes, and new devices.
    void Write(int newLines)
    {
        const TDateTime now = clock_.Now();
        for (; nextSteady_ <= now; nextSteady_ += 5 * kMinute)
            for (int i = 1; i <= kServers; ++i)
                Append(i, "st", nextSteady_);
        for (int k = 0; k < newLines; ++k)
            Append(1 + k % kServers, "nowe" + QString::number(++newDevices_), now);
        for (int i = 1; i <= kServers; ++i) {
            fetcher_.SetLines(UrlOf(i), logs_[i]);
            refFetcher_.SetLines(UrlOf(i), logs_[i]);
        }
    }

    void Append(int i, const QString& dev, TDateTime t)
    {
        logs_[i] << Line(dev, t);
        const QString event = EventLine(NameOf(i), dev, t);
        appendedAt_.insert(event, int(transcript_.size()));
        serverOf_.insert(event, i);
    }

    void Tick()
    {
        mon_->TimerMonitorujTimer(timer_);
        Collect();
    }

    // The reference sees the same logs at the same moment, with nothing else happening.
    void Reference()
    {
        refClock_.set(clock_.Now());
        refView_.pane.clear();
        ref_->Monitoruj();
        for (const QString& l : refView_.pane)
            if (IsEvent(l))
                refReported_.insert(l);
    }

    static bool IsEvent(const QString& l)
    {
        return l.contains(" -> ") && !l.contains("Down -> Up") && !l.contains("Błąd");
    }

    // What the event pane got since the last look.
    void Collect()
    {
        for (const QString& l : view_.pane) {
            transcript_ << l;
            if (!IsEvent(l))
                continue;
            if (!appendedAt_.contains(l)) {
                Fail("a line no agent wrote: " + l);
                continue;
            }
            const auto it = reported_.find(l);
            if (it != reported_.end() && *it == epoch_)
                Fail("reported twice: " + l);
            reported_[l] = epoch_;
        }
        view_.pane.clear();
    }

    void CycleEnded()
    {
        Collect();
        ++cyclesEnded_;
        const int licznik = mon_->Licznik;
        if (expectFirst_ != (licznik == 1))
            Fail(QStringLiteral("a cycle ended with Licznik %1, a first cycle was %2").arg(licznik).arg(expectFirst_ ? "due" : "not due"));
        const QStringList since = transcript_.mid(paneAtLastEnd_);
        paneAtLastEnd_ = transcript_.size();
        const bool events = std::any_of(since.begin(), since.end(), IsEvent);
        const int headers = int(since.count(kHistoria));
        if (headers != (licznik == 1 && events ? 1 : 0))
            Fail(QStringLiteral("%1 history headers in a cycle with Licznik %2").arg(headers).arg(licznik));
        if (licznik == 1) {
            expectFirst_ = false;
            ++epoch_;  // the memory is emptied at its end
        }
    }

    void Settle()
    {
        for (int k = 0; k < 20; ++k)
            QCoreApplication::processEvents();
        Collect();
    }

    void Do(const Ev& e)
    {
        switch (e.k) {
        case K::Czas:
            clock_.advanceSeconds(e.a);
            Write(e.b);
            Reference();
            Tick();
            break;
        case K::Sprawdz:
            Tick();
            break;
        case K::OpcjeOk:
        case K::OpcjeAnuluj: {
            const bool ok = e.k == K::OpcjeOk;
            mon_->OptionsCommand(
                timer_, [ok] { return ok; },
                [this, ok] {
                    // After the reset, before the cycle it runs.
                    if (ok) {
                        expectFirst_ = true;
                        ++epoch_;
                        seen_.fill(false);
                        acked_.fill(false);
                    }
                });
            Collect();
            break;
        }
        case K::Wyjscie:
            if (!exitConfirmed_) {
                exitConfirmed_ = true;
                mon_->Zakoncz([this] { ++ended_; });
                Collect();
            }
            break;
        case K::Usypia:
            emit pulpit_->zasypia();
            asleep_ = true;
            clock_.advanceMinutes(e.a);
            Write(0);
            Reference();
            break;
        case K::Budzi:
            if (asleep_) {
                asleep_ = false;
                emit pulpit_->obudzony();
            }
            break;
        case K::Siec:
            pulpit_->Dostepnosc(e.a == 0 ? R::Disconnected : e.a == 1 ? R::Unknown : R::Online);
            Collect();
            break;
        case K::Przelacz:
            off_[size_t(e.a)] = e.b == 0;
            ini_->WriteKey(QString::number(e.a), "Aktywny", e.b == 0 ? "0" : "1");
            mon_->WczytajDaneSerwerow();
            break;
        case K::Potwierdz:
            if (mon_->Potwierdz(NameOf(e.a), "st"))
                acked_[size_t(e.a)] = true;
            break;
        case K::HaslaPozno:
            latePasswords_ = e.a == 1;
            break;
        case K::Oddaj:
            if (!passwords_.empty()) {
                auto gotowe = std::move(passwords_.front());
                passwords_.erase(passwords_.begin());
                gotowe("haslo", QString(), false);
                Collect();
            }
            break;
        case K::PartiePozno:
            fetcher_.hold = e.a == 1;
            break;
        case K::Wydaj:
            if (!fetcher_.held.empty()) {
                fetcher_.Release(e.b ? QStringLiteral("Błąd: x -> Operation was aborted") : QString());
                Collect();
            }
            break;
        case K::Cofnij:
            clock_.advanceSeconds(-e.a);
            break;
        case K::Petla:
            Settle();
            break;
        }
    }

    // What holds after every step.
    void Check()
    {
        const QStringList down = mon_->slDown();
        for (int i = 1; i <= kServers; ++i) {
            const QString entry = "st|X|E|";
            const QString server = "|" + NameOf(i) + "|";
            const bool in = std::any_of(down.begin(), down.end(),
                                        [&](const QString& d) { return d.startsWith(entry) && d.endsWith(server); });
            if (in)
                seen_[size_t(i)] = true;
            else if (seen_[size_t(i)])
                Fail("the steady device of " + NameOf(i) + " left the Down list while it still reports");
            if (acked_[size_t(i)] && !mon_->Potwierdzone(NameOf(i), "st"))
                Fail("the acknowledgement of the steady device of " + NameOf(i) + " was lost");
        }
        for (const QString& l : transcript_.mid(checked_))
            if (l.contains(" <- st ") && l.contains("Down -> Up"))
                Fail("the steady device said up: " + l);
        checked_ = transcript_.size();
    }

    // The events stop: what was awaited comes, the machine is up with its network, every server on.
    void Finish()
    {
        step_ = evs_.size();
        latePasswords_ = false;
        fetcher_.hold = false;
        while (!passwords_.empty() || !fetcher_.held.empty()) {
            while (!passwords_.empty()) {
                auto gotowe = std::move(passwords_.front());
                passwords_.erase(passwords_.begin());
                gotowe("haslo", QString(), false);
            }
            while (!fetcher_.held.empty())
                fetcher_.Release();
            Settle();
        }
        Settle();
        Check();
        if (exitConfirmed_) {
            if (ended_ != 1)
                Fail(QStringLiteral("an exit confirmed ended the program %1 times").arg(ended_));
            if (mon_->TrwaMonitoring())
                Fail("a cycle runs after the exit");
            return;
        }
        if (asleep_)
            emit pulpit_->obudzony();
        pulpit_->Dostepnosc(R::Online);
        for (int i = 1; i <= kServers; ++i) {
            if (off_[size_t(i)]) {
                ini_->WriteKey(QString::number(i), "Aktywny", "1");
                mon_->WczytajDaneSerwerow();
            }
        }
        Settle();
        if (mon_->TrwaMonitoring())
            Fail("a cycle is still running with nothing awaited");
        // One tick starts a cycle, and it ends.
        clock_.advanceSeconds(TMonitor::kLagodnie + 60);
        Write(0);
        Reference();
        const size_t batches = fetcher_.batches.size();
        const int ended = cyclesEnded_;
        Tick();
        Settle();
        if (fetcher_.batches.size() != batches + 1 || cyclesEnded_ != ended + 1)
            Fail("a tick after the events stopped started no cycle that ended");
        for (int k = 0; k < 3; ++k) {
            clock_.advanceSeconds(60);
            Write(0);
            Reference();
            Tick();
            Settle();
            Check();
        }
        // Every line the reference reported was reported, unless a failed download of its server
        // came after it was written (its last test moved past lines never read).
        for (const QString& l : refReported_) {
            if (reported_.contains(l) || l.contains(" st "))
                continue;
            // A failed download: its error line names its address, or the cut batch's text.
            const QString address = "192.0.2." + QString::number(serverOf_.value(l));
            const int at = appendedAt_.value(l);
            const bool failedAfter = std::any_of(transcript_.begin() + at, transcript_.end(), [&](const QString& t) {
                return t.contains("Błąd") && (t.contains(address) || t.contains("Błąd: x ->"));
            });
            if (!failedAfter)
                Fail("never reported: " + l);
        }
    }
};

unsigned Seeds()
{
    const QByteArray env = qgetenv("VELKOR_PRZEPLOT_SEEDS");
    return env.isEmpty() ? 150 : env.toUInt();
}

// Removes what the failure does not need: halves, quarters, ... single events.
std::vector<Ev> Shrink(std::vector<Ev> evs, QString& why)
{
    for (size_t chunk = std::max<size_t>(evs.size() / 2, 1); chunk >= 1; chunk /= 2) {
        for (size_t at = 0; at < evs.size();) {
            std::vector<Ev> fewer = evs;
            fewer.erase(fewer.begin() + long(at), fewer.begin() + long(std::min(evs.size(), at + chunk)));
            const QString f = Przebieg(fewer).Go();
            if (!f.isEmpty()) {
                evs = std::move(fewer);
                why = f;
            } else {
                at += chunk;
            }
        }
        if (chunk == 1)
            break;
    }
    return evs;
}

TEST(Przeplot, TheDownListAndTheEventsHoldWhateverComesInBetween)
{
    const unsigned seeds = Seeds();
    int failures = 0;
    for (unsigned seed = 1; seed <= seeds && failures < 3; ++seed) {
        const std::vector<Ev> evs = Generate(seed);
        QString why = Przebieg(evs).Go();
        if (why.isEmpty())
            continue;
        ++failures;
        const std::vector<Ev> shrunk = Shrink(evs, why);
        ADD_FAILURE() << "seed " << seed << ": " << why.toStdString() << "\nshrunk to " << shrunk.size() << " of "
                      << evs.size() << " events:\n"
                      << Show(shrunk);
    }
}

}  // namespace
